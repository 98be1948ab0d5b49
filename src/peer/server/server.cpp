/*
 * Binds the QUIC listener, has the peer announced through the supplied callback, reports it ready
 * and then accepts connections until the shutdown token fires. The callback must fill the
 * listen-address slot before it returns, because the ready event carries the address read back
 * from that slot. Each accepted connection becomes a tracked task of its own.
 */
#include "peer/server/server.hpp"

#include "log/log.hpp"
#include "peer/net/network.hpp"
#include "peer/server/stream.hpp"
#include "rt/race.hpp"

namespace vessiq::peer::server {

Advertise advertise_bound_address() {
  return [](PeerCtx ctx, proto::SocketAddr bound) -> rt::Task<Result<std::shared_ptr<void>>> {
    *co_await ctx.local_peer_addr->write() = bound;
    co_return std::shared_ptr<void>();
  };
}

rt::Task<Result<void>> run_quic_server(proto::SocketAddr listen_addr, PeerCtx ctx, EventSender tx,
                                       Advertise advertise) {
  const auto executor = co_await asio::this_coro::executor;
  VESSIQ_CO_TRY_ASSIGN(auto server, quic::Server::bind(executor, ctx.network->identity,
                                                       net::to_endpoint(listen_addr), ctx.network->server));
  const auto bound = net::from_endpoint(server.local_address());
  log::info("vessiq_peer::services::server", "Peer server listening on {}", bound.to_string());
  // Nothing below uses the registration, but it has to stay in this coroutine's frame: what it
  // holds is released when it goes.
  VESSIQ_CO_TRY_ASSIGN(auto registration, co_await advertise(ctx, bound));
  const auto announced = *co_await ctx.local_peer_addr->read();
  if (!announced)
    co_return fail("local peer listener address is not ready");
  emit_event(tx, events::LocalPeerReady{ctx.peer_id, *announced});
  // Budget and throttle are created once, outside the loop, so their limits span all connections
  // of this server instead of starting afresh with each.
  auto budget = std::make_shared<quic::FrameBudget>(kRequestBudget);
  auto failures = std::make_shared<log::Throttle>(kFailureLogInterval);
  for (;;) {
    auto next = co_await rt::race(ctx.shutdown.cancelled(), server.accept());
    if (next.index() == 0)
      co_return Result<void>{};
    auto& connection = std::get<1>(next);
    if (!connection)
      co_return fail("QUIC server accept loop ended unexpectedly");
    // On the connection's own thread: its streams' handlers and its packets then never hand work across.
    const auto on_connection = connection->executor();
    ctx.task_tracker.spawn(on_connection,
                           handle_connection(std::move(*connection), ctx, tx, budget, failures));
  }
}

}  // namespace vessiq::peer::server
