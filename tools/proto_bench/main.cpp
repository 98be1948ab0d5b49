// proto_bench: decode and encode one 8 MiB `Response::GetGame` with about 70,000 file descriptions, and parse
// and dump the same bytes with nlohmann::json for comparison. Prints MB/s (10^6 bytes per second), best of N
// runs.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "proto/response.hpp"

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
double best_seconds(int runs, F&& f) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

vessiq::proto::Response make_response() {
  vessiq::proto::Response::GetGame get{"game_0042", {}};
  for (int i = 0; get.file_descriptions.size() < 70000; ++i) {
    get.file_descriptions.push_back({"game_0042",
                                     "game_0042/data/textures/level_" + std::to_string(i % 97) + "/asset_" +
                                         std::to_string(i) + (i % 10 == 0 ? "" : ".pak"),
                                     i % 10 == 0, static_cast<std::uint64_t>(i) * 7919u % 2000000000u});
  }
  return get;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const auto response = make_response();
  const vessiq::Bytes bytes = response.encode();
  const double mb = static_cast<double>(bytes.size()) / 1e6;
  std::printf("document: %.2f MiB, %zu file descriptions\n", static_cast<double>(bytes.size()) / (1 << 20),
              response.get<vessiq::proto::Response::GetGame>().file_descriptions.size());

  std::size_t sink = 0;
  const double ours_decode = best_seconds(runs, [&] {
    const auto decoded = vessiq::proto::Response::decode(bytes);
    sink += decoded.is<vessiq::proto::Response::GetGame>();
  });
  const double ours_encode = best_seconds(runs, [&] { sink += response.encode().size(); });
  nlohmann::json doc;
  const double nl_decode = best_seconds(runs, [&] { doc = nlohmann::json::parse(bytes.view()); });
  const double nl_encode = best_seconds(runs, [&] { sink += doc.dump().size(); });

  std::printf("decode  ours %8.1f MB/s   nlohmann %8.1f MB/s   ratio %.2fx\n", mb / ours_decode,
              mb / nl_decode, nl_decode / ours_decode);
  std::printf("encode  ours %8.1f MB/s   nlohmann %8.1f MB/s   ratio %.2fx\n", mb / ours_encode,
              mb / nl_encode, nl_encode / ours_encode);
  return sink == 0 ? 1 : 0;
}
