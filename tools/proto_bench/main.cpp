// proto_bench: decode and encode one 8 MiB `Response::GetGame` with about 70,000 file descriptions, and parse
// and dump the same bytes with nlohmann::json for comparison. Prints MB/s (10^6 bytes per second), best of N
// runs after one untimed run of each (so each side finds the allocator warm), and page faults per run.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "proto/response.hpp"

namespace {

using Clock = std::chrono::steady_clock;

long page_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

struct Timing {
  double best = 1e9;  // seconds
  double faults = 0;  // per timed run
};

template <class F>
Timing best_of(int runs, F&& f) {
  f();
  Timing t;
  const long faults = page_faults();
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    f();
    t.best = std::min(t.best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  t.faults = static_cast<double>(page_faults() - faults) / runs;
  return t;
}

void print(const char* what, double mb, const Timing& ours, const Timing& theirs) {
  std::printf("%s  ours %8.1f MB/s (%6.0f faults)   nlohmann %8.1f MB/s (%6.0f faults)   ratio %.2fx\n", what,
              mb / ours.best, ours.faults, mb / theirs.best, theirs.faults, theirs.best / ours.best);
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
  const auto ours_decode = best_of(runs, [&] {
    const auto decoded = vessiq::proto::Response::decode(bytes);
    sink += decoded.is<vessiq::proto::Response::GetGame>();
  });
  const auto ours_encode = best_of(runs, [&] { sink += response.encode().size(); });
  nlohmann::json doc;
  const auto nl_decode = best_of(runs, [&] { doc = nlohmann::json::parse(bytes.view()); });
  const auto nl_encode = best_of(runs, [&] { sink += doc.dump().size(); });

  print("decode", mb, ours_decode, nl_decode);
  print("encode", mb, ours_encode, nl_encode);
  return sink == 0 ? 1 : 0;
}
