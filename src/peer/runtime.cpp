/*
 * Runs the peer side as one main task plus supervised components. The start functions tie the two
 * ends together: the context and the returned handle share one shutdown token, and the handle
 * watches a completion flag that the main task raises last. The main task's life follows the
 * command loop; when that returns, for whatever reason, the same closing steps run in a fixed
 * order.
 */
#include "peer/runtime.hpp"

#include "log/log.hpp"
#include "peer/identity.hpp"
#include "peer/supervisor.hpp"
#include "rt/race.hpp"

namespace vessiq::peer {

namespace {

constexpr std::string_view kTarget = "vessiq_peer";
constexpr std::string_view kStartupTarget = "vessiq_peer::startup";

// What the main task owns. `parts` and `stopped` stay here until the end, because bodies are
// called from `parts` up to the Goodbyes and the signal comes last; the other members are moved
// out early.
struct MainTask {
  CommandReceiver command_rx;
  EventSender event_tx;
  PeerCtx ctx;
  rt::WatchSender<bool> stopped;
  RuntimeParts parts;
};

// Starts one supervised component whose body gets a fresh copy of the context and sender on every run.
void start_component(const rt::Executor& executor, const PeerCtx& ctx, const EventSender& tx,
                     RuntimeComponent component, RestartPolicy policy,
                     const std::function<rt::Task<Result<void>>(PeerCtx, EventSender)>& body) {
  // The lambda keeps its own copies, because a restart calls it again and the body takes its
  // arguments by value.
  spawn_component(ctx.task_tracker, executor, component, policy, ctx.shutdown, tx,
                  [body, ctx, tx]() { return body(ctx, tx); });
}

rt::Task<void> send_goodbyes(const PeerCtx& ctx, const RuntimeParts& parts) {
  std::vector<proto::SocketAddr> addresses;
  {
    // The addresses are copied out so that the read lock is released before any Goodbye is
    // awaited.
    auto peers = co_await ctx.peer_db->read();
    addresses = peers->peer_addresses();
  }
  std::vector<rt::Task<void>> goodbyes;
  for (const auto& addr : addresses)
    goodbyes.push_back(parts.send_goodbye(ctx.network, ctx.peer_id, addr));
  co_await rt::join_all(std::move(goodbyes));
}

rt::Task<void> run_peer_runtime(std::shared_ptr<MainTask> main) {
  const auto executor = co_await asio::this_coro::executor;
  // Copied before the context is moved into the block below: both are still needed once that block
  // has destroyed it.
  auto shutdown = main->ctx.shutdown;
  auto tracker = main->ctx.task_tracker;
  {
    auto ctx = std::move(main->ctx);
    auto tx = std::move(main->event_tx);
    auto command_rx = std::move(main->command_rx);
    // A failed load is logged and does not stop the start; the components and the command loop run
    // all the same.
    if (auto loaded = co_await main->parts.load_library(ctx, tx); !loaded) {
      log::error(kTarget, "Failed to load initial local game database: {}", loaded.error());
    }
    const auto restart = RestartPolicy::restart_after(main->parts.restart_delay);
    start_component(executor, ctx, tx, RuntimeComponent::QuicServer, RestartPolicy::stop_runtime(),
                    main->parts.quic_server);
    start_component(executor, ctx, tx, RuntimeComponent::Discovery, restart, main->parts.discovery);
    start_component(executor, ctx, tx, RuntimeComponent::Liveness, restart, main->parts.liveness);
    start_component(executor, ctx, tx, RuntimeComponent::LocalMonitor, RestartPolicy::stop_component(),
                    main->parts.local_monitor);

    if (auto looped = co_await main->parts.command_loop(ctx, tx, command_rx); !looped) {
      const auto text = looped.error().chain();
      log::error(kTarget, "Peer command loop failed: {}", text);
      emit_event(tx, events::RuntimeFailed{RuntimeComponent::CommandLoop, text});
      // After a failed loop the token is cancelled before the Goodbyes; after a normal return this
      // function cancels it only afterwards.
      shutdown.cancel();
    }
    co_await send_goodbyes(ctx, main->parts);
  }  // the main task's context, sender and command receiver go here
  // The cancel comes before the wait, since a tracked task that runs until the token fires would
  // otherwise hold up the stop. The signal follows the wait, so whoever sees it knows that the
  // tracked tasks are done.
  shutdown.cancel();
  tracker.close();
  co_await tracker.wait();
  if (!main->stopped.send(true))
    log::debug(kStartupTarget, "Peer runtime stopped after handle was dropped");
}

}  // namespace

rt::Task<void> PeerRuntimeHandle::wait_stopped() {
  co_await stopped.wait_for([](bool value) { return value; });
}

PeerRuntimeHandle start_peer_runtime(const rt::Executor& executor, CommandSender command_tx,
                                     CommandReceiver command_rx, EventSender event_tx, SharedPeerDb peer_db,
                                     std::string peer_id, std::filesystem::path game_dir,
                                     std::filesystem::path state_dir,
                                     std::shared_ptr<install::Unpacker> unpacker, Shared<CatalogIds> catalog,
                                     std::shared_ptr<const net::Network> network, RuntimeParts parts) {
  // One token for both sides: the context gets a copy and the handle the original, so cancelling
  // through the handle reaches the tasks.
  rt::CancellationToken shutdown;
  auto [stopped_tx, stopped_rx] = rt::watch_channel(false);
  PeerCtx ctx =
      make_peer_ctx(std::move(game_dir), std::move(state_dir), std::move(peer_db), std::move(unpacker),
                    std::move(catalog), std::move(peer_id), shutdown, std::move(network));
  auto main = std::make_shared<MainTask>(MainTask{std::move(command_rx), std::move(event_tx), std::move(ctx),
                                                  std::move(stopped_tx), std::move(parts)});
  rt::spawn(executor, run_peer_runtime(std::move(main)));
  return PeerRuntimeHandle{std::move(command_tx), std::move(shutdown), std::move(stopped_rx)};
}

Result<PeerRuntimeHandle> start_peer_system(const rt::Executor& executor, PeerRuntimeInputs inputs,
                                            RuntimeParts parts) {
  auto dir = state_dir(inputs.state_dir);
  log::info(kTarget, "Starting peer system with game directory: {}", inputs.game_dir.string());
  // An id that cannot be read or made returns its error here, before a channel exists or a task is
  // spawned.
  VESSIQ_TRY_ASSIGN(auto peer_id, load_or_create_peer_id(dir));
  auto [command_tx, command_rx] = rt::unbounded_channel<PeerCommand>();
  return start_peer_runtime(executor, std::move(command_tx), std::move(command_rx),
                            std::move(inputs.event_tx), std::move(inputs.peer_db), std::move(peer_id),
                            std::move(inputs.game_dir), std::move(dir), std::move(inputs.unpacker),
                            std::move(inputs.catalog), std::move(inputs.network), std::move(parts));
}

}  // namespace vessiq::peer
