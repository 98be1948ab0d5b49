#pragma once
#include "peer/internal.hpp"

// The peer runtime's start and orderly stop. `start_peer_system` spawns the main task and returns a handle at
// once. The main task loads the library, starts the supervised components, runs the command loop, and on the
// way out says Goodbye to every known peer, waits for every tracked task and raises the completion signal.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "peer/command.hpp"
#include "peer/context.hpp"
#include "peer/events.hpp"
#include "rt/watch.hpp"

namespace vessiq::peer {

/// The bodies that the runtime runs. Each part of the runtime supplies its own; tests supply stand-ins.
struct RuntimeParts {
  /// Recovers interrupted installs in every idle game folder, then scans and publishes the library.
  std::function<rt::Task<Result<void>>(PeerCtx&, EventSender&)> load_library;
  std::function<rt::Task<Result<void>>(PeerCtx, EventSender)> quic_server;
  std::function<rt::Task<Result<void>>(PeerCtx, EventSender)> discovery;
  std::function<rt::Task<Result<void>>(PeerCtx, EventSender)> liveness;
  std::function<rt::Task<Result<void>>(PeerCtx, EventSender)> local_monitor;
  std::function<rt::Task<Result<void>>(PeerCtx&, EventSender&, CommandReceiver&)> command_loop;
  /// Sends Goodbye to one peer; bounded by its own timeout, logs its own failures.
  std::function<rt::Task<void>(std::shared_ptr<const net::Network> network, std::string peer_id,
                               proto::SocketAddr addr)>
      send_goodbye;
  /// Delay before `Discovery` and `Liveness` restart.
  std::chrono::nanoseconds restart_delay = std::chrono::seconds(5);
};

struct PeerRuntimeHandle {
  CommandSender command_sender;
  rt::CancellationToken shutdown;
  rt::WatchReceiver<bool> stopped;

  /// Completes once the runtime has stopped, or its main task is gone without saying so.
  rt::Task<void> wait_stopped();
};

struct PeerRuntimeInputs {
  std::filesystem::path game_dir;
  EventSender event_tx;
  SharedPeerDb peer_db;
  Shared<CatalogIds> catalog;
  std::shared_ptr<install::Unpacker> unpacker;
  std::filesystem::path state_dir;
  std::shared_ptr<const net::Network> network;
};

/// Reads or makes the peer id, creates the command channel and starts the runtime on `executor`.
Result<PeerRuntimeHandle> start_peer_system(const rt::Executor& executor, PeerRuntimeInputs inputs,
                                            RuntimeParts parts);

PeerRuntimeHandle start_peer_runtime(const rt::Executor& executor, CommandSender command_tx,
                                     CommandReceiver command_rx, EventSender event_tx, SharedPeerDb peer_db,
                                     std::string peer_id, std::filesystem::path game_dir,
                                     std::filesystem::path state_dir,
                                     std::shared_ptr<install::Unpacker> unpacker, Shared<CatalogIds> catalog,
                                     std::shared_ptr<const net::Network> network, RuntimeParts parts);

}  // namespace vessiq::peer
