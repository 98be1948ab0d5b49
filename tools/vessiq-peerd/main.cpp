// vessiq-peerd: one peer runtime without the window, on a game directory and a state directory, logging to
// standard output. SIGINT or SIGTERM stops it in order (Goodbye to every peer first).
//
//   vessiq-peerd --game-dir DIR --state-dir DIR [--catalog ID,ID,...] [--identity DIR]
//                [--listen ADDR] [--connect ADDR]... [--no-mdns] [--liveness INTERVAL,IDLE,STALE]
//                [--chunk-stall MS] [--streamless-timeout MS] [--exchange-timeout MS] [--commands]
//                [--test-unpacker] [--log FILTER]
//
// --listen sets the server's address (default 0.0.0.0:0, a port the system chooses).
// --liveness sets Liveness's sweep interval, idle threshold and stale timeout in milliseconds (tests of
// outages use short ones; the defaults are 20 s, 30 s and 90 s). --chunk-stall sets the window in which a
// download's chunk stream must bring 64 KiB (the rest of the chunk, when less) before that try fails (default
// 20 s). --streamless-timeout sets how long the server keeps a connection that has no stream open (default
// 30 s). --exchange-timeout bounds each request to a peer, connection included (default 5 s; a file list has
// 60 s of its own). --commands reads peer commands from standard input, one per line (console.hpp);
// --test-unpacker installs by copying each archive (unpackers.hpp).

#include <asio/signal_set.hpp>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "console.hpp"
#include "log/log.hpp"
#include "peer/face/peer.hpp"
#include "rt/time.hpp"
#include "unpackers.hpp"

namespace {

using namespace vessiq;
using namespace vessiq::peer;

struct Options {
  std::filesystem::path game_dir;
  std::filesystem::path state_dir;
  std::set<std::string> catalog;
  std::filesystem::path identity = startup::default_identity_dir();
  std::vector<proto::SocketAddr> connect;
  std::optional<proto::SocketAddr> listen;
  bool mdns = true;
  std::optional<services::LivenessTiming> liveness;
  std::optional<std::chrono::milliseconds> chunk_stall;
  std::optional<std::chrono::milliseconds> streamless_timeout;
  std::optional<std::chrono::milliseconds> exchange_timeout;
  bool commands = false;
  bool test_unpacker = false;
  std::string log = "info,vessiq_mdns::daemon=off";
};

// "INTERVAL,IDLE,STALE" in milliseconds, each above zero.
std::optional<services::LivenessTiming> parse_liveness(const std::string& text) {
  std::vector<std::chrono::milliseconds> values;
  std::stringstream items(text);
  for (std::string item; std::getline(items, item, ',');) {
    char* end = nullptr;
    const long long ms = std::strtoll(item.c_str(), &end, 10);
    if (item.empty() || *end != '\0' || ms <= 0)
      return std::nullopt;
    values.emplace_back(ms);
  }
  if (values.size() != 3)
    return std::nullopt;
  return services::LivenessTiming{values[0], values[1], values[2]};
}

// The option that a flag taking milliseconds sets, or null for any other flag.
std::optional<std::chrono::milliseconds>* duration_option(Options& o, const std::string& flag) {
  if (flag == "--chunk-stall")
    return &o.chunk_stall;
  if (flag == "--streamless-timeout")
    return &o.streamless_timeout;
  if (flag == "--exchange-timeout")
    return &o.exchange_timeout;
  return nullptr;
}

int usage(const std::string& problem) {
  std::cerr << "vessiq-peerd: " << problem << "\n"
            << "usage: vessiq-peerd --game-dir DIR --state-dir DIR [--catalog ID,ID,...] [--identity DIR]\n"
            << "                    [--listen ADDR] [--connect ADDR]... [--no-mdns]\n"
            << "                    [--liveness INTERVAL,IDLE,STALE] [--chunk-stall MS]\n"
            << "                    [--streamless-timeout MS] [--exchange-timeout MS] [--commands]\n"
            << "                    [--test-unpacker] [--log FILTER]\n";
  return 2;
}

std::optional<Options> parse(int argc, char** argv, std::string& problem) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc)
        return std::nullopt;
      return std::string(argv[++i]);
    };
    std::optional<std::string> v;
    if (arg == "--no-mdns") {
      o.mdns = false;
      continue;
    }
    if (arg == "--commands") {
      o.commands = true;
      continue;
    }
    if (arg == "--test-unpacker") {
      o.test_unpacker = true;
      continue;
    }
    if (!(v = value())) {
      problem = arg + " needs a value";
      return std::nullopt;
    }
    if (arg == "--game-dir") {
      o.game_dir = std::filesystem::absolute(*v);
    } else if (arg == "--state-dir") {
      o.state_dir = std::filesystem::absolute(*v);
    } else if (arg == "--identity") {
      o.identity = *v;
    } else if (arg == "--log") {
      o.log = *v;
    } else if (arg == "--liveness") {
      if (!(o.liveness = parse_liveness(*v))) {
        problem = "--liveness needs three positive millisecond values: " + *v;
        return std::nullopt;
      }
    } else if (auto* duration = duration_option(o, arg)) {
      char* end = nullptr;
      const long long ms = std::strtoll(v->c_str(), &end, 10);
      if (v->empty() || *end != '\0' || ms <= 0) {
        problem = arg + " needs a positive number of milliseconds: " + *v;
        return std::nullopt;
      }
      *duration = std::chrono::milliseconds(ms);
    } else if (arg == "--catalog") {
      std::stringstream ids(*v);
      for (std::string id; std::getline(ids, id, ',');) {
        if (!id.empty())
          o.catalog.insert(id);
      }
    } else if (arg == "--connect" || arg == "--listen") {
      const auto addr = proto::SocketAddr::parse(*v);
      if (!addr) {
        problem = "not a socket address: " + *v;
        return std::nullopt;
      }
      if (arg == "--listen")
        o.listen = *addr;
      else
        o.connect.push_back(*addr);
    } else {
      problem = "unknown option " + arg;
      return std::nullopt;
    }
  }
  if (o.game_dir.empty() || o.state_dir.empty()) {
    problem = "--game-dir and --state-dir are required";
    return std::nullopt;
  }
  return o;
}

// Logs each event with its details, and keeps the last file list of each game for DownloadGameFiles.
rt::Task<void> drain_events(EventReceiver events, std::shared_ptr<peerd::FileLists> lists) {
  while (auto event = co_await events.recv()) {
    if (const auto* files = event->get_if<events::GotGameFiles>()) {
      std::lock_guard lock(lists->mutex);
      lists->lists[files->id] = files->file_descriptions;
    }
    log::debug("vessiq_peerd", "Event {}", peerd::describe(*event));
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto started = startup::start_program<Options>("vessiq-peerd", argc, argv, parse, usage);
  if (!started)
    return started.error();
  const Options& options = started->options;
  rt::Runtime runtime;
  auto [event_tx, event_rx] = rt::unbounded_channel<PeerEvent>();
  auto lists = std::make_shared<peerd::FileLists>();
  rt::spawn(runtime.executor(), drain_events(std::move(event_rx), lists));

  startup::PartsOptions parts_options;
  parts_options.mdns = options.mdns;
  if (options.listen)
    parts_options.listen_addr = *options.listen;
  if (options.liveness)
    parts_options.liveness = *options.liveness;
  parts_options.connect = options.connect;
  auto parts = startup::make_runtime_parts(parts_options);
  net::Network network = std::move(started->network);
  if (options.chunk_stall)
    network.chunk_stall_limit = *options.chunk_stall;
  if (options.streamless_timeout)
    network.server.streamless_timeout = *options.streamless_timeout;
  if (options.exchange_timeout)
    network.exchange_timeout = *options.exchange_timeout;
  PeerRuntimeInputs inputs{options.game_dir,
                           event_tx,
                           make_shared_lock<PeerDb>(),
                           make_shared_lock<CatalogIds>(options.catalog),
                           options.test_unpacker ? peerd::copying_unpacker() : peerd::missing_unpacker(),
                           options.state_dir,
                           std::make_shared<const net::Network>(std::move(network))};
  auto handle = start_peer_system(runtime.executor(), std::move(inputs), std::move(parts));
  if (!handle) {
    log::error("vessiq_peerd", "Failed to initialize peer system: {}", handle.error());
    return 1;
  }

  if (options.commands)
    peerd::read_commands(handle->command_sender, lists);

  asio::signal_set signals(runtime.executor(), SIGINT, SIGTERM);
  signals.async_wait([shutdown = handle->shutdown](const std::error_code& error, int) {
    if (!error)
      shutdown.cancel();
  });
  runtime.block_on(handle->wait_stopped());
  signals.cancel();
  log::info("vessiq_peerd", "Peer runtime stopped");
  return 0;
}
