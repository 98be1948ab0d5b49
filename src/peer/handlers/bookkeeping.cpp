/*
 * Keeps the shared maps of active operations and running downloads in step with what the handlers
 * do, and gives them the small helpers around that. A handler claims a game by inserting its id,
 * may turn a download into an install without releasing the claim, and removes the entry at the
 * end. Each change is made under a write lock that is released before the list is published.
 * Downloads also have a token entry, which is cleared by comparing the token itself.
 */
#include "peer/handlers/bookkeeping.hpp"

#include <algorithm>

#include "log/log.hpp"
#include "peer/handlers/broadcast.hpp"
#include "peer/library/game_root.hpp"
#include "peer/library/scan.hpp"
#include "rt/race.hpp"

namespace vessiq::peer::handlers {

namespace {

// Whichever side of the race finishes first ends the wrapper. Both parameters are taken by value
// because the coroutine runs on after `spawn_until_shutdown` has returned.
rt::Task<void> until_shutdown(rt::CancellationToken shutdown, rt::Task<void> task) {
  co_await rt::race(shutdown.cancelled(), std::move(task));
}

}  // namespace

rt::Task<bool> is_catalog_game(const PeerCtx& ctx, const std::string& id) {
  const auto catalog = co_await ctx.catalog->read();
  co_return catalog->contains(id);
}

// Copies the ids out so that the caller holds no lock while it works with them; the set can be out
// of date as soon as it is returned.
rt::Task<std::set<std::string>> active_operation_ids(const PeerCtx& ctx) {
  std::set<std::string> ids;
  const auto operations = co_await ctx.active_operations->read();
  for (const auto& [id, kind] : *operations)
    ids.insert(id);
  co_return ids;
}

rt::Task<bool> in_catalog_or_refuse(const PeerCtx& ctx, const std::string& id, std::string_view command) {
  const bool known = co_await is_catalog_game(ctx, id);
  if (!known)
    log::warn(kTarget, "Ignoring {} for non-catalog game {}", command, id);
  co_return known;
}

rt::Task<bool> begin_or_refuse(const PeerCtx& ctx, const EventSender& tx, const std::string& id,
                               OperationKind kind, std::string_view command) {
  const bool begun = co_await begin_operation(ctx, tx, id, kind);
  if (!begun)
    log::warn(kTarget, "Operation for {} already in progress; ignoring {}", id, command);
  co_return begun;
}

rt::Task<bool> begin_operation(const PeerCtx& ctx, const EventSender& tx, const std::string& id,
                               OperationKind kind) {
  {
    // The inner scope releases the write lock before publishing, which is handed the same shared
    // map. The emplace both tests and claims in one step: if the game is already Downloading, a
    // request for Installing gets false, the old entry stays and nothing is published.
    auto operations = co_await ctx.active_operations->write();
    if (!operations->emplace(id, kind).second)
      co_return false;
  }
  co_await publish_active_operations(tx, ctx.active_operations);
  co_return true;
}

rt::Task<void> end_operation(const PeerCtx& ctx, const EventSender& tx, const std::string& id) {
  bool removed = false;
  {
    auto operations = co_await ctx.active_operations->write();
    removed = operations->erase(id) > 0;
  }
  if (removed)
    co_await publish_active_operations(tx, ctx.active_operations);
}

rt::Task<bool> transition_download_to_install(const PeerCtx& ctx, const EventSender& tx,
                                              const std::string& id, OperationKind target) {
  bool changed = false;
  {
    // Check and change happen under one write lock, so the game has an entry throughout and no
    // other operation can claim it between the download and the install.
    auto operations = co_await ctx.active_operations->write();
    const auto it = operations->find(id);
    if (it == operations->end()) {
      log::warn(kTarget, "Cannot transition {} from download to install; operation is not active", id);
    } else if (it->second != OperationKind::Downloading) {
      log::warn(kTarget, "Cannot transition {} from download to install; current operation is {}", id,
                operation_kind_name(it->second));
    } else {
      it->second = target;
      changed = true;
    }
  }
  if (changed)
    co_await publish_active_operations(tx, ctx.active_operations);
  co_return changed;
}

rt::Task<void> clear_active_download(const PeerCtx& ctx, const std::string& id,
                                     const rt::CancellationToken& token) {
  std::optional<rt::CancellationToken> removed;  // released after the lock, never cancelled
  auto downloads = co_await ctx.active_downloads->write();
  // Comparing tokens protects a successor: if download A ends late and download B has since
  // registered under the same id, A's token does not match and B's entry stays.
  if (const auto it = downloads->find(id); it != downloads->end() && it->second.token == token) {
    removed = std::move(it->second.token);
    downloads->erase(it);
  }
}

rt::Task<void> finish_download_operation(const PeerCtx& ctx, const EventSender& tx, const std::string& id,
                                         const rt::CancellationToken& token) {
  bool removed = false;
  {
    auto operations = co_await ctx.active_operations->write();
    // Only a Downloading entry is erased. If the game has already moved on to Installing, that
    // entry stays, nothing is published, and just the token is cleared below.
    if (const auto it = operations->find(id);
        it != operations->end() && it->second == OperationKind::Downloading) {
      operations->erase(it);
      removed = true;
    }
  }
  if (removed)
    co_await publish_active_operations(tx, ctx.active_operations);
  co_await clear_active_download(ctx, id, token);
}

void send_event(const EventSender& tx, PeerEvent event) {
  // Taken before the event is moved into the channel, as the error message below still needs it.
  const auto name = event.name();
  if (auto sent = tx.send(std::move(event)); !sent)
    log::error(kTarget, "Failed to send {} event: {}", name, sent.error().message());
}

void send_download_finished(const EventSender& tx, const std::string& id) {
  send_event(tx, events::DownloadGameFilesFinished{id});
}

void spawn_tracked(const PeerCtx& ctx, rt::Task<void> task) {
  // Without a current runtime there is no executor to run on, so the task is dropped unstarted and
  // the caller learns of it only through the log.
  auto* runtime = rt::Runtime::current();
  if (runtime == nullptr) {
    log::error(kTarget, "Cannot start a task: no async runtime is available");
    return;
  }
  ctx.task_tracker.spawn(runtime->executor(), std::move(task));
}

void spawn_until_shutdown(const PeerCtx& ctx, rt::Task<void> task) {
  spawn_tracked(ctx, until_shutdown(ctx.shutdown, std::move(task)));
}

rt::Task<bool> is_locally_servable(const PeerCtx& ctx, const std::filesystem::path& game_dir,
                                   const std::string& id) {
  // Both read guards live in this coroutine until the blocking check has finished. The lambda
  // captures the maps by reference and depends on that; writers of either map wait meanwhile.
  const auto operations = co_await ctx.active_operations->read();
  const auto catalog = co_await ctx.catalog->read();
  auto check = [&] { return library::is_locally_servable(game_dir, id, *operations, *catalog); };
  co_return co_await rt::spawn_blocking(std::move(check));
}

rt::Task<std::filesystem::path> current_game_dir(const PeerCtx& ctx) {
  const auto dir = co_await ctx.game_dir->read();
  co_return *dir;
}

rt::Task<Result<void>> refresh_local_library(const PeerCtx& ctx, const EventSender& tx,
                                             const std::string& id) {
  auto game_dir = co_await current_game_dir(ctx);
  // The ids are copied so that the catalogue's lock is not held for the length of the scan.
  CatalogIds ids;
  {
    const auto catalog = co_await ctx.catalog->read();
    ids = *catalog;
  }
  auto scan = co_await library::rescan_local_game(std::move(game_dir), ctx.state_dir, std::move(ids), id);
  if (!scan)
    co_return fail(std::move(scan).error());
  // Naming the game as trigger lets its fresh summary through even while its own operation is
  // still listed. The final false means that an unchanged library sends no event.
  co_await broadcast_library_delta(ctx, tx, id, std::move(*scan), false);
  co_return Result<void>{};
}

}  // namespace vessiq::peer::handlers
