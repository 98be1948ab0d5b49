/*
 * Runs the operations that change one game's folder, each registered as an entry so that a second
 * command for the same game is refused meanwhile. Uninstall and removal go through `run_command`,
 * which checks, registers and then calls `run_operation`. Install has its own path, because it
 * must look at the folder first to choose between install and update, and because
 * `handle_install_game` also serves callers that registered the entry themselves. All of them end
 * in `run_operation`, which fixes the order of events, refresh and release.
 */
#include "peer/handlers/install_tasks.hpp"

#include "log/log.hpp"
#include "peer/handlers/local_game.hpp"
#include "peer/handlers/refusals.hpp"
#include "peer/handlers/target.hpp"
#include "peer/install/remove.hpp"
#include "peer/install/transaction.hpp"
#include "peer/library/game_root.hpp"

namespace vessiq::peer::handlers {

namespace {

// What the records of one operation call it.
struct OperationTexts {
  std::string_view command;  // in refusals: "Operation for {} already in progress; ignoring {}"
  std::string_view failed;   // "{} for {}: {}" when the work fails
  std::string_view work;     // "Failed to refresh local library after {}[ failure]: {}"
};

constexpr OperationTexts kInstall{"install command", "Install operation failed", "install"};
constexpr OperationTexts kUninstall{"uninstall command", "Uninstall operation failed", "uninstall"};
constexpr OperationTexts kRemoval{"downloaded-file removal", "Downloaded-file removal failed",
                                  "downloaded-file removal"};

// The common part of every operation after its entry was begun: guard, begin event, work, error record,
// refresh, end, disarm, finished or failed event (a `Failed` with the game id and the error's chain).
template <class Failed, class Work>
rt::Task<void> run_operation(const PeerCtx& ctx, const EventSender& tx, const std::string& id,
                             const OperationTexts& texts, PeerEvent begin, PeerEvent finished, Work work) {
  // Stays armed until the entry has been ended normally. If an await throws or the coroutine is
  // destroyed earlier, the guard's destructor runs while still armed.
  OperationGuard guard(id, ctx.operations, tx);
  emit_event(tx, std::move(begin));
  // The result is kept rather than returned at once: failed work may have changed the folder as
  // well, so refresh and release must follow in both cases.
  const auto result = co_await work();
  if (!result)
    log::error(kTarget, "{} for {}: {}", texts.failed, id, result.error());
  const auto refreshed = co_await refresh_local_library(ctx, tx, id);
  // A refresh error is only logged and does not alter the outcome. When the work succeeds and the
  // refresh fails, the finished event is still sent.
  if (!refreshed && result) {
    log::error(kTarget, "Failed to refresh local library after {}: {}", texts.work, refreshed.error());
  } else if (!refreshed) {
    log::error(kTarget, "Failed to refresh local library after {} failure: {}", texts.work,
               refreshed.error());
  }
  // The entry lasts through the refresh, so no other operation on this game can begin during the
  // rescan. It ends before the outcome event, so a receiver that reacts with a new command for the
  // game is not refused because of this entry.
  co_await ctx.operations->end_operation(tx, id);
  guard.disarm();
  if (result)
    emit_event(tx, std::move(finished));
  else
    emit_event(tx, Failed{id, fmt::format("{}", result.error())});
}

// `co_await` binds tighter than `/`, so the id is appended to the awaited directory.
rt::Task<std::filesystem::path> game_root(const PeerCtx& ctx, const std::string& id) {
  co_return co_await current_game_dir(ctx) / id;
}

rt::Task<Result<void>> uninstall_work(const PeerCtx& ctx, const std::string& id) {
  auto root = co_await game_root(ctx, id);
  co_return co_await install::uninstall_transaction(ctx.state_dir, id, std::move(root));
}

// Passes the game directory and the id separately, whereas `uninstall_work` passes the joined
// root.
rt::Task<Result<void>> removal_work(const PeerCtx& ctx, const std::string& id) {
  auto game_dir = co_await current_game_dir(ctx);
  co_return co_await install::remove_downloaded_game_root(std::move(game_dir), id);
}

// A command's whole operation: the catalogue check, the entry, then `run_operation` with events of the three
// types, each carrying the game id.
template <class Begin, class Finished, class Failed>
rt::Task<void> run_command(PeerCtx ctx, EventSender tx, std::string id, OperationKind kind,
                           const OperationTexts& texts,
                           rt::Task<Result<void>> (*work)(const PeerCtx&, const std::string&)) {
  // Both refusals come before `run_operation`, so a refused command sends none of its three
  // events.
  const bool known = co_await in_catalog_or_refuse(ctx, id, texts.command);
  if (!known)
    co_return;
  const bool begun = co_await begin_or_refuse(ctx, tx, id, kind, texts.command);
  if (!begun)
    co_return;
  PeerEvent begin = Begin{id};
  PeerEvent finished = Finished{id};
  // The lambda refers to `ctx` and `id` in this coroutine's frame, which stays alive because
  // `run_operation` is awaited here.
  auto bound = [&] { return work(ctx, id); };
  co_await run_operation<Failed>(ctx, tx, id, texts, std::move(begin), std::move(finished), std::move(bound));
}

}  // namespace

rt::Task<std::optional<InstallTarget>> check_install_preconditions(const PeerCtx& ctx, const EventSender& tx,
                                                                   const std::string& id) {
  const bool known = co_await in_catalog_or_refuse(ctx, id, kInstall.command);
  if (!known)
    co_return std::nullopt;
  InstallTarget target;
  target.root = co_await game_root(ctx, id);
  // The folder checks touch the disk and therefore run on a blocking thread. `target` can be
  // captured by reference because it is not used again until the await returns.
  auto inspect = [&target] {
    return std::pair{library::is_game_downloaded(target.root), library::is_game_installed(target.root)};
  };
  const auto [downloaded, installed] = co_await rt::spawn_blocking(std::move(inspect));
  // Unlike the catalogue refusal, this one also sends a failed event, so the requester learns that
  // a download is needed first.
  if (!downloaded) {
    log::warn(kTarget, "Ignoring install command for {}: version.ini sentinel is absent", id);
    emit_event(tx, events::InstallGameFailed{id, "the game is not downloaded (version.ini is absent)"});
    co_return std::nullopt;
  }
  target.installed = installed;
  // With a "local" folder present the entry is Updating, otherwise Installing; the same flag later
  // selects the transaction.
  target.operation = installed ? OperationKind::Updating : OperationKind::Installing;
  co_return target;
}

rt::Task<void> install_task(PeerCtx ctx, EventSender tx, std::string id,
                            std::optional<std::string> player_name, std::optional<std::string> language) {
  const auto target = co_await check_install_preconditions(ctx, tx, id);
  if (!target)
    co_return;
  // The entry is begun only after the checks, because its kind comes from them. From here on
  // `run_operation` is responsible for ending it.
  const bool begun = co_await begin_or_refuse(ctx, tx, id, target->operation, kInstall.command);
  if (!begun)
    co_return;
  co_await handle_install_game(ctx, tx, id, target->root, target->installed, std::move(player_name),
                               std::move(language));
}

rt::Task<void> handle_install_game(const PeerCtx& ctx, const EventSender& tx, const std::string& id,
                                   std::filesystem::path root, bool installed,
                                   std::optional<std::string> player_name,
                                   std::optional<std::string> language) {
  PeerEvent begin =
      events::InstallGameBegin{id, installed ? InstallOperation::Updating : InstallOperation::Installing};
  PeerEvent finished = events::InstallGameFinished{id};
  // `player_name`, `language` and `root` are captured by reference; they live in this frame until
  // the awaited operation is over.
  auto work = [&] {
    auto transaction = installed ? install::update_transaction : install::install_transaction;
    return transaction(ctx.state_dir, id, root, ctx.unpacker, player_name, language);
  };
  co_await run_operation<events::InstallGameFailed>(ctx, tx, id, kInstall, std::move(begin),
                                                    std::move(finished), std::move(work));
}

// The arguments are taken by value so that the task owns them and does not depend on its caller's
// variables.
rt::Task<void> handle_uninstall_game(PeerCtx ctx, EventSender tx, std::string id) {
  co_await run_command<events::UninstallGameBegin, events::UninstallGameFinished,
                       events::UninstallGameFailed>(std::move(ctx), std::move(tx), std::move(id),
                                                    OperationKind::Uninstalling, kUninstall, uninstall_work);
}

rt::Task<void> remove_downloaded_task(PeerCtx ctx, EventSender tx, std::string id) {
  co_await run_command<events::RemoveDownloadedGameBegin, events::RemoveDownloadedGameFinished,
                       events::RemoveDownloadedGameFailed>(
      std::move(ctx), std::move(tx), std::move(id), OperationKind::RemovingDownload, kRemoval, removal_work);
}

}  // namespace vessiq::peer::handlers
