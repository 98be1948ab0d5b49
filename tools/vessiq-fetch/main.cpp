// vessiq-fetch: downloads one game from running peers into a game directory with the launcher's own code: the
// merged file list of the peers, the sizes their majority settles, then the download itself.
//
//   vessiq-fetch [--identity DIR] [--log FILTER] --game-dir DIR GAME ADDR...
//
// SIGINT or SIGTERM cancels the download (the game's folder is then cleaned up). On success it prints one
// line "bytes=N seconds=S mb_per_s=R peak_rss_kib=K" (MB = 10^6 bytes) and exits 0; on failure it prints the
// error and exits 1; 2 on bad usage.

#include <sys/resource.h>

#include <asio/signal_set.hpp>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "peer/face/peer.hpp"
#include "rt/time.hpp"

namespace {

using namespace vessiq;
using namespace vessiq::peer;

struct Options {
  std::filesystem::path identity = startup::default_identity_dir();
  std::string log = "warn";
  std::filesystem::path game_dir;
  std::string game;
  std::vector<proto::SocketAddr> peers;
};

int usage(const std::string& problem) {
  std::cerr << "vessiq-fetch: " << problem << "\n"
            << "usage: vessiq-fetch [--identity DIR] [--log FILTER] --game-dir DIR GAME ADDR...\n";
  return 2;
}

std::optional<Options> parse(int argc, char** argv, std::string& problem) {
  Options o;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--identity" || arg == "--log" || arg == "--game-dir") {
      if (i + 1 >= argc) {
        problem = arg + " needs a value";
        return std::nullopt;
      }
      const std::string value = argv[++i];
      if (arg == "--identity")
        o.identity = value;
      else if (arg == "--log")
        o.log = value;
      else
        o.game_dir = std::filesystem::absolute(value);
    } else {
      positional.push_back(arg);
    }
  }
  if (o.game_dir.empty() || positional.size() < 2) {
    problem = "--game-dir, a game and at least one peer address are required";
    return std::nullopt;
  }
  o.game = positional.front();
  for (auto it = positional.begin() + 1; it != positional.end(); ++it) {
    const auto addr = proto::SocketAddr::parse(*it);
    if (!addr) {
      problem = "not a socket address: " + *it;
      return std::nullopt;
    }
    o.peers.push_back(*addr);
  }
  return o;
}

// The bytes of the game's downloaded files (the installed copy left out).
std::uint64_t total_size(const std::filesystem::path& root) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec); !ec && it != decltype(it)();
       it.increment(ec)) {
    if (it.depth() == 0 && it->path().filename() == peer::game_folder::kLocalDir)
      it.disable_recursion_pending();
    else if (it->is_regular_file(ec))
      total += it->file_size(ec);
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  auto started = startup::start_program<Options>("vessiq-fetch", argc, argv, parse, usage);
  if (!started)
    return started.error();
  const Options& options = started->options;
  auto network = std::make_shared<const net::Network>(std::move(started->network));
  rt::Runtime runtime;
  rt::CancellationToken cancel;
  asio::signal_set signals(runtime.executor(), SIGINT, SIGTERM);
  signals.async_wait([cancel](const std::error_code& error, int) {
    if (!error)
      cancel.cancel();
  });
  const auto start = rt::Clock::now();
  const auto result =
      runtime.block_on(startup::fetch_game(network, options.game, options.peers, options.game_dir, cancel));
  const double seconds = std::chrono::duration<double>(rt::Clock::now() - start).count();
  signals.cancel();
  if (!result) {
    std::cerr << "vessiq-fetch: " << result.error().chain() << "\n";
    return 1;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const std::uint64_t bytes = total_size(options.game_dir / options.game);
  std::printf("bytes=%llu seconds=%.3f mb_per_s=%.1f peak_rss_kib=%ld\n",
              static_cast<unsigned long long>(bytes), seconds, static_cast<double>(bytes) / seconds / 1e6,
              usage.ru_maxrss);
  return 0;
}
