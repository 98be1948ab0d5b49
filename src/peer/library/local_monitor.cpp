/*
 * Keeps the published library in step with the disk by racing shutdown, a timer and watcher
 * messages in one loop. A tick is scanned inside the loop, while a change in a game's folder
 * starts a separate task, so the loop can go on to the next message. Loop and tasks coordinate
 * through the id sets `running` and `queued`; where both locks are held, `running` is taken first.
 */
#include "peer/library/local_monitor.hpp"

#include <asio/this_coro.hpp>
#include <variant>

#include "log/log.hpp"
#include "peer/library/changed_game.hpp"
#include "peer/library/game_dir_watcher.hpp"
#include "rt/channel.hpp"
#include "rt/race.hpp"

namespace vessiq::peer::library {
namespace {

constexpr std::string_view kTarget = "vessiq_peer::services::local_monitor";

// Returns a copy, so the lock is released before the caller starts any disk work. Callers ask
// again for each pass and so notice a changed directory.
rt::Task<fs::path> copy_game_dir(const PeerCtx& ctx) {
  const auto dir = co_await ctx.game_dir->read();
  co_return *dir;
}

rt::Task<CatalogIds> copy_catalog(const PeerCtx& ctx) {
  const auto catalog = co_await ctx.catalog->read();
  co_return *catalog;
}

rt::Task<bool> has_active_operation(const PeerCtx& ctx, const std::string& game_id) {
  co_return co_await ctx.operations->has_operation(game_id);
}

// One state per run of the monitor.
struct Monitor {
  PeerCtx ctx;
  EventSender tx;
  BroadcastLibraryDelta broadcast;
  WatcherSender messages;
  std::optional<GameDirWatcher> watcher;
  // Ids whose rescan task is alive: entered before the task is spawned, removed as its last step.
  SharedGameIds running = std::make_shared<rt::RwLock<std::set<std::string>>>();
  // Ids that changed again while their task was running. As a set it keeps one entry however many
  // changes arrive.
  SharedGameIds queued = std::make_shared<rt::RwLock<std::set<std::string>>>();

  rt::Task<void> run_periodic_scan() {
    const fs::path game_dir = co_await copy_game_dir(ctx);
    CatalogIds ids = co_await copy_catalog(ctx);
    auto scan = co_await scan_local_library(game_dir, ctx.state_dir, std::move(ids));
    if (!scan) {
      // A failed scan publishes nothing and does not end the monitor; the next tick tries again.
      log::error(kTarget, "Failed to scan local games directory: {}", scan.error());
      co_return;
    }
    co_await broadcast(ctx, tx, std::nullopt, std::move(*scan), false);
  }

  rt::Task<void> schedule_game_rescan(const std::string& game_id) {
    {
      // The test and the insert share one write lock; with a gap between them, two callers could
      // both find the id absent and start two tasks for one game.
      auto running_ids = co_await running->write();
      if (running_ids->contains(game_id)) {
        auto queued_ids = co_await queued->write();
        queued_ids->insert(game_id);
        co_return;
      }
      running_ids->insert(game_id);
    }
    const auto executor = co_await asio::this_coro::executor;
    // The task outlives this call, so it gets its own copies of the id, context and callback; the
    // two sets are shared through their pointers.
    ctx.task_tracker.spawn(executor, rescan_changed_game_task(game_id, ctx, tx, broadcast, running, queued));
  }

  rt::Task<void> handle_watch_event(WatcherMessage message) {
    if (const auto* error = std::get_if<WatcherError>(&message)) {
      log::warn(kTarget, "Filesystem watcher event error: {}", error->message);
      co_return;
    }
    const auto& change = std::get<ChangeEvent>(message);
    // Access alone changes nothing in a game, and a scan's own reads could otherwise come back as
    // new events.
    if (change.kind == ChangeKind::Access)
      co_return;
    const std::string game_dir = (co_await copy_game_dir(ctx)).string();
    // Collects ids first, so an event with two paths in the same game, such as a rename, schedules
    // that game once. Paths that yield no id are ignored.
    std::set<std::string> games;
    for (const auto& path : change.paths) {
      if (auto id = changed_game_id(path.string(), game_dir))
        games.insert(std::move(*id));
    }
    for (const auto& id : games) {
      // The event is dropped, not queued; changes made during the operation are left to later
      // events or the next periodic scan.
      if (co_await has_active_operation(ctx, id)) {
        log::debug(kTarget, "Dropping filesystem event for {}: operation active", id);
        continue;
      }
      co_await schedule_game_rescan(id);
    }
  }

  rt::Task<void> reconcile() {
    const fs::path game_dir = co_await copy_game_dir(ctx);
    reconcile_watches(game_dir, watcher, messages);
  }
};

}  // namespace

rt::Task<void> rescan_changed_game_task(std::string game_id, PeerCtx ctx, EventSender tx,
                                        BroadcastLibraryDelta broadcast, SharedGameIds running,
                                        SharedGameIds queued) {
  for (;;) {
    {
      // Changes noted up to here are covered by the pass that now starts, so they must not cause
      // another one.
      auto queued_ids = co_await queued->write();
      queued_ids->erase(game_id);
    }
    if (co_await has_active_operation(ctx, game_id))
      break;
    const fs::path game_dir = co_await copy_game_dir(ctx);
    CatalogIds ids = co_await copy_catalog(ctx);
    auto scan = co_await rescan_local_game(game_dir, ctx.state_dir, std::move(ids), game_id);
    if (scan) {
      co_await broadcast(ctx, tx, std::nullopt, std::move(*scan), false);
    } else {
      // A failure is not retried by itself: the loop goes round again only if a change was queued
      // meanwhile.
      log::error(kTarget, "Failed to rescan local game {}: {}", game_id, scan.error());
    }
    bool again = false;
    {
      auto queued_ids = co_await queued->write();
      // `erase` returns how many ids it removed. If three changes arrive during a pass, the set
      // holds one entry, this gives 1 and one more pass runs; with no further change the next call
      // gives 0 and the loop ends.
      again = queued_ids->erase(game_id) > 0;
    }
    if (!again)
      break;
  }
  // Reached from both exits of the loop. An id left behind here would make every later change to
  // the game be queued with no task to pick it up.
  auto running_ids = co_await running->write();
  running_ids->erase(game_id);
}

rt::Task<Result<void>> run_local_monitor(PeerCtx ctx, EventSender tx, BroadcastLibraryDelta broadcast,
                                         rt::Duration interval) {
  log::info(kTarget, "Starting watcher-based local game directory monitor");
  auto [message_tx, message_rx] = rt::unbounded_channel<WatcherMessage>();
  Monitor monitor{ctx, std::move(tx), std::move(broadcast), message_tx, std::nullopt};
  // Created before the first scan, so changes reported during that scan wait in the channel.
  monitor.watcher = create_game_dir_watcher(co_await copy_game_dir(ctx), message_tx);
  // Ticks fall at whole multiples of the interval after the start; a tick is consumed only when its wait wins
  // the race, so a tick that loses to another source is delivered at the next check.
  auto next_tick = rt::Clock::now();
  for (;;) {
    auto ready = co_await rt::race(ctx.shutdown.cancelled(), rt::sleep_until(next_tick), message_rx.recv());
    switch (ready.index()) {
      case 0:
        co_return Result<void>{};
      case 1:
        // Counted from the planned time, not from now. With a 300 s interval, a first scan of 700
        // s leaves the ticks at 300 and 600 in the past, and each is ready without a wait.
        next_tick += interval;
        // Awaited in the loop: until it ends, messages collect in the channel and the loop does
        // not look at shutdown.
        co_await monitor.run_periodic_scan();
        break;
      default: {
        auto message = std::get<2>(std::move(ready));
        if (!message)
          continue;  // cannot happen while `message_tx` lives
        co_await monitor.handle_watch_event(std::move(*message));
      }
    }
    co_await monitor.reconcile();
  }
}

std::function<rt::Task<Result<void>>(PeerCtx, EventSender)> local_monitor_part(
    BroadcastLibraryDelta broadcast, rt::Duration interval) {
  return [broadcast = std::move(broadcast), interval](PeerCtx ctx, EventSender tx) {
    // `broadcast` is copied, not moved, so the part can be started more than once and a running
    // monitor does not depend on this closure.
    return run_local_monitor(std::move(ctx), std::move(tx), broadcast, interval);
  };
}

}  // namespace vessiq::peer::library
