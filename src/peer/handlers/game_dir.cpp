/*
 * Switches, loads and refreshes the directory that holds the games. A new path is stored first and
 * then reloaded with recovery, while the current path given again leads only to a scan. Both run
 * as tracked tasks that own their context and read the directory from it when they start, so the
 * path must be stored before the task is spawned.
 */
#include "peer/handlers/game_dir.hpp"

#include "log/log.hpp"
#include "peer/handlers/broadcast.hpp"
#include "peer/handlers/local_game.hpp"
#include "peer/handlers/target.hpp"
#include "peer/handlers/tasks.hpp"
#include "peer/install/recovery.hpp"
#include "peer/library/load.hpp"
#include "platform/fs.hpp"

namespace vessiq::peer::handlers {

namespace {

// The function object is built on the first call and has static lifetime, so the reference stays
// valid for scan tasks that outlive their handler.
const library::BroadcastLibraryDelta& broadcast() {
  static const library::BroadcastLibraryDelta function = broadcast_library_delta;
  return function;
}

}  // namespace

rt::Task<Result<void>> load_local_game_db(const PeerCtx& ctx, const EventSender& tx, bool publish) {
  auto game_dir = co_await current_game_dir(ctx);
  auto busy = co_await ctx.operations->operation_ids();
  // The scan is passed as a callback so that it can run after the recovery. Capturing `ctx` and
  // `tx` by reference works because this coroutine awaits the whole load.
  install::LibraryScan scan = [&ctx, &tx, game_dir, publish]() {
    return library::load_local_library(ctx, tx, game_dir, publish, broadcast());
  };
  co_return co_await install::load_local_game_db(game_dir, ctx.state_dir, std::move(busy), std::move(scan));
}

rt::Task<void> handle_set_game_dir(const PeerCtx& ctx, const EventSender& tx, std::filesystem::path path) {
  const auto current = co_await current_game_dir(ctx);
  if (platform::same_dir_text(path, current)) {
    log::info(kTarget, "Game directory {} unchanged; refreshing without recovery", path.string());
    spawn_tracked(ctx, refresh_local_game_db(ctx, tx));
    co_return;
  }
  const auto busy = co_await ctx.operations->operation_ids();
  // Operations look up the current directory again while they run, for example for the refresh
  // after their work. A change in between would send that refresh to a different folder.
  if (!busy.empty()) {
    std::string ids;
    for (const auto& id : busy)
      ids += (ids.empty() ? "" : ", ") + id;
    log::warn(kTarget, "Rejecting game directory change to {} while operations are active for: {}",
              path.string(), ids);
    co_return;
  }
  *co_await ctx.game_dir->write() = path;
  log::info(kTarget, "Game directory set to: {}", path.string());
  spawn_tracked(ctx, reload_local_game_db(ctx, tx));
}

rt::Task<void> reload_local_game_db(PeerCtx ctx, EventSender tx) {
  const auto loaded = co_await load_local_game_db(ctx, tx, true);
  if (loaded) {
    log::info(kTarget, "Local game database loaded successfully");
  } else {
    log::error(kTarget, "Failed to load local game database: {}", loaded.error());
  }
}

rt::Task<void> refresh_local_game_db(PeerCtx ctx, EventSender tx) {
  auto game_dir = co_await current_game_dir(ctx);
  const auto refreshed =
      co_await library::load_local_library(ctx, tx, std::move(game_dir), false, broadcast());
  if (!refreshed)
    log::error(kTarget, "Failed to refresh local game database: {}", refreshed.error());
}

}  // namespace vessiq::peer::handlers
