/*
 * Wires the runtime's components to their real implementations, as callables that the runtime
 * invokes later with its context. The options decide how the peer announces itself and finds
 * others: by mDNS, or by address alone, with optional handshakes to given peers ahead of either.
 * The announcing side and `connect_then` meet in `local_peer_addr`, which the handshakes wait for.
 * Liveness and downloads share the context's peer table, so a peer busy sending chunks counts as
 * heard from.
 */
#include "peer/startup/parts.hpp"

#include "log/log.hpp"
#include "peer/download/orchestrator.hpp"
#include "peer/download/transport.hpp"
#include "peer/handlers/broadcast.hpp"
#include "peer/handlers/command_loop.hpp"
#include "peer/handlers/game_dir.hpp"
#include "peer/library/load.hpp"
#include "peer/library/local_monitor.hpp"
#include "peer/net/network.hpp"
#include "peer/server/handshake.hpp"
#include "peer/server/server.hpp"
#include "peer/services/discovery.hpp"
#include "peer/services/interfaces.hpp"
#include "rt/race.hpp"
#include "rt/time.hpp"

namespace vessiq::peer::startup {

namespace {

const library::BroadcastLibraryDelta kBroadcast = handlers::broadcast_library_delta;

rt::Task<Result<void>> load_library(PeerCtx& ctx, EventSender& tx) {
  return handlers::load_local_game_db(ctx, tx, false);
}

}  // namespace

handlers::OrchestrateDownload quic_download(net::SharedNetwork network, SharedPeerDb peer_db) {
  download::PeerHeard heard;
  // Without a table `heard` stays empty. With one, it keeps its own copy of the pointer, since
  // `peer_db` is moved into the closure below.
  if (peer_db)
    heard = [peer_db](const proto::SocketAddr& addr) { return try_refresh_last_seen(*peer_db, addr); };
  // The closure is not mutable, so each call copies `network`, `heard` and `peer_db` and the same
  // callable can start many downloads.
  return [network = std::move(network), heard = std::move(heard), peer_db = std::move(peer_db)](
             std::string game_id, std::vector<db::GameFileDescription> files, std::filesystem::path game_dir,
             std::vector<proto::SocketAddr> peers, handlers::FilePeers file_peers, EventSender events,
             rt::CancellationToken cancel) {
    download::DownloadSources sources{
        .peers = std::move(peers), .file_peers = std::move(file_peers), .peer_db = peer_db};
    download::DownloadOptions options{.fetch = download::quic_peer_fetch(network, heard)};
    return download::orchestrate_download(std::move(game_id), std::move(files), std::move(game_dir),
                                          std::move(sources), std::move(events), std::move(cancel),
                                          std::move(options));
  };
}

namespace {

// Announces the peer by mDNS and keeps its daemon's monitor running until the runtime stops.
server::Advertise mdns_advertise(services::AdvertiseSystem system) {
  // The closure is a coroutine that reads `system` from its capture, so the callable must stay
  // alive until the task it returned has finished.
  return [system](PeerCtx ctx, proto::SocketAddr bound) -> rt::Task<Result<std::shared_ptr<void>>> {
    auto registration = co_await services::advertise_peer(ctx, bound, system);
    if (!registration)
      co_return fail(registration.error());
    // Held through a shared pointer so that the registration can be returned as
    // `shared_ptr<void>`; it lives until the last holder lets go, and its own destructor still
    // runs then.
    auto held = std::make_shared<mdns::MdnsRegistration>(std::move(*registration));
    if (auto events = held->take_daemon_events()) {
      const auto executor = co_await asio::this_coro::executor;
      // Spawned on the tracker, as the monitor goes on after this coroutine has returned.
      ctx.task_tracker.spawn(executor, services::monitor_mdns_daemon(std::move(*events), ctx.shutdown));
    }
    co_return std::shared_ptr<void>(held);
  };
}

// Announces the chosen interface address without mDNS (peers are then told of each other by address); a
// server bound to one address (`--listen 127.0.0.1:0`) is reachable there only, so that address is announced.
server::Advertise announce_only(services::AdvertiseSystem system) {
  return [system](PeerCtx ctx, proto::SocketAddr bound) -> rt::Task<Result<std::shared_ptr<void>>> {
    if (bound.ip != decltype(bound.ip){}) {
      *co_await ctx.local_peer_addr->write() = bound;
      // Success with an empty pointer: there is no registration to keep alive.
      co_return std::shared_ptr<void>();
    }
    auto interfaces = system.list_interfaces();
    if (!interfaces)
      co_return fail(interfaces.error());
    // A private address on `eth0` ranks 0 and so beats a private one on `docker0`, which ranks 0 +
    // 2 = 2.
    auto ip = services::select_advertise_ip(*interfaces);
    if (!ip)
      co_return fail(ip.error());
    *co_await ctx.local_peer_addr->write() = services::to_socket_addr(*ip, bound.port);
    co_return std::shared_ptr<void>();
  };
}

// Shakes hands with each given address once the own address is announced, then runs the usual discovery.
rt::Task<Result<void>> connect_then(PeerCtx ctx, EventSender tx, std::vector<proto::SocketAddr> targets,
                                    std::function<rt::Task<Result<void>>(PeerCtx, EventSender)> discovery) {
  // Polls every 20 ms until the announcing side has written the address. If it never does, only
  // shutdown ends the wait.
  while (!*co_await ctx.local_peer_addr->read()) {
    if (ctx.shutdown.is_cancelled())
      co_return Result<void>{};
    co_await rt::sleep(std::chrono::milliseconds(20));
  }
  // Targets are tried one after another. A failed handshake is logged and skipped, so one
  // unreachable peer stops neither the rest nor the discovery that follows.
  for (const auto& target : targets) {
    auto handshake = server::HandshakeCtx::from(ctx, tx);
    // The race lets shutdown cut off a handshake that hangs. No peer id is passed because only the
    // address is known, whereas the mDNS path below supplies both.
    auto done = co_await rt::race(ctx.shutdown.cancelled(),
                                  server::perform_handshake(std::move(handshake), target, std::nullopt));
    if (done.index() == 0)
      co_return Result<void>{};
    if (!std::get<1>(done)) {
      log::warn("vessiq_peer::services::handshake", "Failed to negotiate protocol with peer {}: {}",
                target.to_string(), std::get<1>(done).error());
    }
  }
  co_return co_await discovery(std::move(ctx), std::move(tx));
}

}  // namespace

RuntimeParts make_runtime_parts(PartsOptions options) {
  RuntimeParts parts;
  parts.load_library = load_library;
  auto advertise = options.mdns ? mdns_advertise(options.advertise) : announce_only(options.advertise);
  parts.quic_server = [listen = options.listen_addr, advertise](PeerCtx ctx, EventSender tx) {
    return server::run_quic_server(listen, std::move(ctx), std::move(tx), advertise);
  };
  if (options.mdns) {
    parts.discovery = [](PeerCtx ctx, EventSender tx) {
      services::DiscoveryParts discovery;
      discovery.perform_handshake = [](PeerCtx c, EventSender t, proto::SocketAddr addr, std::string id) {
        return server::perform_handshake(server::HandshakeCtx::from(c, std::move(t)), addr, std::move(id));
      };
      return services::run_discovery(std::move(ctx), std::move(tx), std::move(discovery));
    };
  } else {
    parts.discovery = [](PeerCtx ctx, EventSender) -> rt::Task<Result<void>> {
      // Nothing to browse for, yet the body must not return early: `run_component` treats a return
      // before shutdown as an exit and applies the restart policy.
      co_await ctx.shutdown.cancelled();
      co_return Result<void>{};
    };
  }
  if (!options.connect.empty()) {
    // Wraps whichever discovery was chosen above, so this has to come after that choice; the
    // capture copies the old callable before the assignment replaces it. Each call passes copies
    // of the targets, so a restarted discovery shakes hands with them again.
    parts.discovery = [targets = std::move(options.connect), discovery = parts.discovery](PeerCtx ctx,
                                                                                          EventSender tx) {
      return connect_then(std::move(ctx), std::move(tx), targets, discovery);
    };
  }
  parts.liveness = [timing = options.liveness](PeerCtx ctx, EventSender tx) {
    // Built anew for each call, so a restarted liveness begins with an empty `pinging` set.
    services::LivenessParts liveness;
    liveness.timing = timing;
    // The network is copied out here, before `ctx` is moved away in the return.
    liveness.ping = [network = ctx.network](proto::SocketAddr addr) { return net::ping_peer(network, addr); };
    return services::run_liveness(std::move(ctx), std::move(tx), std::move(liveness));
  };
  parts.local_monitor = library::local_monitor_part(kBroadcast);
  parts.command_loop = [](PeerCtx& ctx, EventSender& tx, CommandReceiver& commands) {
    handlers::HandlerParts handler_parts;
    // Passing the table lets arriving chunks refresh `last_seen`, which keeps the liveness sweep
    // from pinging or dropping a peer in the middle of a transfer.
    handler_parts.orchestrate_download = quic_download(ctx.network, ctx.peer_db);
    return handlers::command_loop(ctx, tx, commands, std::move(handler_parts));
  };
  parts.send_goodbye = [](std::shared_ptr<const net::Network> network, std::string peer_id,
                          proto::SocketAddr addr) {
    return net::send_goodbye(std::move(network), std::move(peer_id), addr);
  };
  return parts;
}

}  // namespace vessiq::peer::startup
