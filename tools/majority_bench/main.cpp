// majority_bench: the file-size majority over PEERS file lists of ENTRIES files each (every list repeats a
// tenth of its paths with backslashes), first alone, then inside the download command of a serving peer
// while a client pings that peer on one connection.
//
//   majority_bench [--identity DIR] [--peers N] [--entries N]
//
// Prints the check's time (target: 3 peers x 200,000 entries within 1 s) and the slowest ping answered
// meanwhile (target: within 1 s).

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>
#include <utility>

#include "peer/context.hpp"
#include "peer/handlers/download.hpp"
#include "peer/net/network.hpp"
#include "peer/peer_db.hpp"
#include "peer/server/server.hpp"
#include "quic/tls.hpp"
#include "rt/race.hpp"
#include "rt/time.hpp"

namespace {

using namespace vessiq;
using namespace vessiq::peer;
using Millis = std::chrono::duration<double, std::milli>;

db::GameFileDescription entry(std::string path, std::uint64_t size) {
  return {.game_id = "m", .relative_path = std::move(path), .is_dir = false, .size = size};
}

std::vector<db::GameFileDescription> make_list(std::size_t entries) {
  std::vector<db::GameFileDescription> files;
  files.reserve(entries);
  for (std::uint64_t i = 0; files.size() < entries; ++i) {
    auto path = "m/d" + std::to_string(i % 1000) + "/file-" + std::to_string(i) + ".bin";
    if (i % 10 == 0 && files.size() + 1 < entries) {
      auto backslashed = path;
      std::ranges::replace(backslashed, '/', '\\');
      files.push_back(entry(std::move(backslashed), i));
    }
    files.push_back(entry(std::move(path), i));
  }
  return files;
}

proto::SocketAddr peer_addr(int n) {
  return *proto::SocketAddr::parse("10.0.0." + std::to_string(n + 1) + ":4000");
}

// The time from the command to the download's start, which the stand-in for the download records.
struct Checked {
  std::atomic<bool> done = false;
  rt::Clock::time_point at;
};

rt::Task<Result<void>> record_start(std::shared_ptr<Checked> checked) {
  checked->at = rt::Clock::now();
  checked->done = true;
  co_return fail("bench: no download");
}

// Runs the download command and pings the peer on one connection until the download starts; returns the
// command's time to the download and the slowest ping, in milliseconds.
rt::Task<std::pair<double, double>> command_with_pings(PeerCtx ctx, EventSender tx,
                                                       net::SharedNetwork network, proto::SocketAddr addr) {
  auto connection = co_await net::connect(*network, addr);
  if (!connection) {
    std::cerr << "majority_bench: " << connection.error().chain() << "\n";
    co_return std::pair{-1.0, -1.0};
  }
  auto checked = std::make_shared<Checked>();
  handlers::OrchestrateDownload orchestrate = [checked](auto&&...) { return record_start(checked); };
  const auto start = rt::Clock::now();
  commands::DownloadGameFiles command{"m", {}, std::nullopt, std::nullopt};
  co_await handlers::handle_download_game_files(ctx, tx, orchestrate, std::move(command));
  double slowest = 0;
  while (!checked->done) {
    const auto sent = rt::Clock::now();
    if (!co_await net::ping_connection(*connection))
      std::cerr << "majority_bench: a ping was not answered\n";
    slowest = std::max(slowest, Millis(rt::Clock::now() - sent).count());
  }
  co_return std::pair{Millis(checked->at - start).count(), slowest};
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path identity_dir = quic::default_identity_dir();
  int peers = 3;
  std::size_t entries = 200'000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--identity")
      identity_dir = argv[i + 1];
    if (arg == "--peers")
      peers = std::stoi(argv[i + 1]);
    if (arg == "--entries")
      entries = std::stoull(argv[i + 1]);
  }
  auto identity = quic::load_identity(identity_dir);
  if (!identity) {
    std::cerr << "majority_bench: " << identity.error().chain() << "\n";
    return 1;
  }

  const auto list = make_list(entries);
  const auto paths = std::ranges::count_if(
      list, [](const auto& f) { return f.relative_path.find('\\') == std::string::npos; });
  FileLists lists;
  for (int p = 0; p < peers; ++p)
    lists.emplace_back(peer_addr(p), list);
  double best = 1e9;
  for (int round = 0; round < 3; ++round) {
    const auto start = rt::Clock::now();
    const auto result = majority_file_sizes(lists);
    best = std::min(best, Millis(rt::Clock::now() - start).count());
    if (!result || std::cmp_not_equal(result->validated_files.size(), paths)) {
      std::cerr << "majority_bench: unexpected result\n";
      return 1;
    }
  }
  std::printf("majority check, %d peers x %zu entries: %.0f ms, best of 3 (target <= 1000 ms)\n", peers,
              entries, best);

  // A serving peer whose table holds the same lists, and the download command on it.
  const auto dir = std::filesystem::temp_directory_path() / "vessiq-majority-bench";
  std::filesystem::create_directories(dir / "games");
  auto network = std::make_shared<const net::Network>(net::Network{*identity});
  rt::Runtime runtime;
  auto table = make_shared_lock<PeerDb>();
  auto [tx, rx] = rt::unbounded_channel<PeerEvent>();
  PeerCtx ctx = make_peer_ctx(dir / "games", dir / "state", table, nullptr,
                              make_shared_lock<CatalogIds>({"m"}), "bench", rt::CancellationToken(), network);
  runtime.block_on([](SharedPeerDb db, FileLists lists) -> rt::Task<void> {
    auto guard = co_await db->write();
    for (std::size_t p = 0; p < lists.size(); ++p) {
      const auto id = "p" + std::to_string(p);
      guard->upsert_peer(id, lists[p].first);
      auto* peer = guard->find(id);
      auto& game = peer->games["m"];
      game.id = game.name = "m";
      game.ovk_version = "20240101";
      peer->game_files["m"] = std::move(lists[p].second);
    }
  }(table, std::move(lists)));
  rt::spawn(runtime.executor(), [](PeerCtx c, EventSender t) -> rt::Task<void> {
    (void)co_await server::run_quic_server(*proto::SocketAddr::parse("127.0.0.1:0"), c, t,
                                           server::advertise_bound_address());
  }(ctx, tx));
  std::optional<proto::SocketAddr> addr;
  while (!(addr = runtime.block_on([](PeerCtx c) -> rt::Task<std::optional<proto::SocketAddr>> {
    co_return *co_await c.local_peer_addr->read();
  }(ctx)))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto [checked, slowest] = runtime.block_on(command_with_pings(ctx, tx, network, *addr));
  ctx.shutdown.cancel();
  ctx.task_tracker.close();
  runtime.block_on(rt::timeout(std::chrono::seconds(10), ctx.task_tracker.wait()));
  std::printf(
      "download command on a serving peer: download started after %.0f ms; slowest ping meanwhile "
      "%.1f ms (target <= 1000 ms)\n",
      checked, slowest);
  std::filesystem::remove_all(dir);
  return checked < 0 ? 1 : 0;
}
