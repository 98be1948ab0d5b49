// vessiq-fetch: downloads one game from running peers into a game directory, as the launcher's download does:
// the file list of every peer, the sizes they agree on, then the download itself.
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

#include "log/log.hpp"
#include "peer/download/orchestrator.hpp"
#include "peer/download/transport.hpp"
#include "peer/net/network.hpp"
#include "quic/tls.hpp"
#include "rt/time.hpp"

namespace {

using namespace vessiq;
using namespace vessiq::peer;

struct Options {
  std::filesystem::path identity = quic::default_identity_dir();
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

// Asks every peer for the game's file list and settles the sizes by majority, as the download command does.
rt::Task<Result<std::pair<std::vector<db::GameFileDescription>, download::DownloadSources>>> gather(
    net::SharedNetwork network, std::string game, std::vector<proto::SocketAddr> peers) {
  PeerDb db;
  std::vector<db::GameFileDescription> first_list;
  for (const auto& peer : peers) {
    proto::Request request = proto::Request::GetGame{game};
    auto answer = co_await net::exchange(network, peer, std::move(request));
    const auto* files = answer ? std::get_if<proto::Response::GetGame>(&answer->value) : nullptr;
    if (files == nullptr) {
      std::cerr << "vessiq-fetch: no file list from " << peer.to_string() << ": "
                << (answer ? answer->to_text() : answer.error().chain()) << "\n";
      continue;
    }
    const std::string id = "addr-" + peer.to_string();
    db.upsert_peer(id, peer);
    auto* entry = db.find(id);
    proto::GameSummary summary;
    summary.id = game;
    summary.name = game;
    summary.downloaded = true;
    entry->games[game] = std::move(summary);
    entry->game_files[game] = files->file_descriptions;
    if (first_list.empty())
      first_list = files->file_descriptions;
  }
  VESSIQ_CO_TRY_ASSIGN(const auto validation, majority_file_sizes(db, game));
  co_return std::pair(std::move(first_list), download::sources_from(validation));
}

rt::Task<Result<void>> fetch(net::SharedNetwork network, Options options, rt::CancellationToken cancel) {
  VESSIQ_CO_TRY_ASSIGN(auto gathered, co_await gather(network, options.game, options.peers));
  auto events = rt::unbounded_channel<PeerEvent>();
  download::DownloadOptions download_options{.fetch = download::quic_peer_fetch(network)};
  co_return co_await download::orchestrate_download(options.game, std::move(gathered.first), options.game_dir,
                                                    std::move(gathered.second), events.first, cancel,
                                                    std::move(download_options));
}

// The bytes of the game's downloaded files (the installed copy left out).
std::uint64_t total_size(const std::filesystem::path& root) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec); !ec && it != decltype(it)();
       it.increment(ec)) {
    if (it.depth() == 0 && it->path().filename() == "local")
      it.disable_recursion_pending();
    else if (it->is_regular_file(ec))
      total += it->file_size(ec);
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  std::string problem;
  const auto options = parse(argc, argv, problem);
  if (!options)
    return usage(problem);
  const auto filter = log::Filter::parse(options->log);
  if (!filter)
    return usage("bad log filter: " + options->log);
  log::init_stdout(*filter);
  auto identity = quic::load_identity(options->identity);
  if (!identity) {
    std::cerr << "vessiq-fetch: cannot read the shared identity in " << options->identity.string() << ": "
              << identity.error().chain() << "\n";
    return 1;
  }
  auto network = std::make_shared<const net::Network>(net::Network{std::move(*identity)});
  rt::Runtime runtime;
  rt::CancellationToken cancel;
  asio::signal_set signals(runtime.executor(), SIGINT, SIGTERM);
  signals.async_wait([cancel](const std::error_code& error, int) {
    if (!error)
      cancel.cancel();
  });
  const auto start = rt::Clock::now();
  const auto result = runtime.block_on(fetch(network, *options, cancel));
  const double seconds = std::chrono::duration<double>(rt::Clock::now() - start).count();
  signals.cancel();
  if (!result) {
    std::cerr << "vessiq-fetch: " << result.error().chain() << "\n";
    return 1;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const std::uint64_t bytes = total_size(options->game_dir / options->game);
  std::printf("bytes=%llu seconds=%.3f mb_per_s=%.1f peak_rss_kib=%ld\n",
              static_cast<unsigned long long>(bytes), seconds, static_cast<double>(bytes) / seconds / 1e6,
              usage.ru_maxrss);
  return 0;
}
