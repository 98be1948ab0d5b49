/*
 * Carries a download command from request to install. A tracked task checks the catalogue, settles
 * file sizes and trusted peers by majority, and then either uses a copy already on disk or
 * registers the operation and starts a second task for the transfer. That task hands the files to
 * the orchestrator and, on success, turns the same operation into an install where the
 * preconditions hold. Bookkeeping is ended before the outcome is announced, so a listener that
 * reacts at once does not meet the old download.
 */
#include "peer/handlers/download.hpp"

#include "log/log.hpp"
#include "peer/handlers/command_loop.hpp"
#include "peer/handlers/install_tasks.hpp"
#include "peer/handlers/local_game.hpp"
#include "peer/handlers/refusals.hpp"
#include "peer/handlers/target.hpp"
#include "peer/handlers/tasks.hpp"
#include "platform/win_path.hpp"

namespace vessiq::peer::handlers {

namespace {

// Everything one download task owns.
struct DownloadJob {
  std::string id;
  std::vector<db::GameFileDescription> files;
  std::filesystem::path game_dir;
  std::vector<proto::SocketAddr> peers;
  // The player name and language play no part in the transfer; they are kept for the install that
  // may follow.
  std::optional<std::string> player_name;
  std::optional<std::string> language;
  FilePeers file_peers;
  // Signals cancellation and also identifies this download when its entry is cleared, so it is
  // passed along but not moved away.
  rt::CancellationToken token;
};

// After the download: the install in the same operation when it can follow, else the end of the operation.
rt::Task<void> finish_successful_download(const PeerCtx& ctx, const EventSender& tx, OperationGuard& guard,
                                          DownloadJob& job) {
  // No target means that the files are there but no install can follow, which still counts as a
  // finished download.
  std::optional<InstallTarget> target = co_await check_install_preconditions(ctx, tx, job.id);
  if (!target) {
    // The rescan comes while the operation is still registered, so no other operation on the game
    // can begin before its new state is published. A failed rescan is logged and does not turn the
    // download into a failure.
    const auto refreshed = co_await refresh_local_library(ctx, tx, job.id);
    if (!refreshed)
      log::error(kTarget, "Failed to refresh local library after download: {}", refreshed.error());
    co_await ctx.operations->finish_download_operation(tx, job.id, job.token);
    // Disarmed only after the entries have been ended by hand, so an exit before this point still
    // leaves the guard in charge.
    guard.disarm();
    emit_event(tx, events::DownloadGameFilesFinished{job.id});
    co_return;
  }
  // Changes the entry in place rather than ending one operation and beginning another, which would
  // leave a gap for a competing command.
  const bool handed_over =
      co_await ctx.operations->transition_download_to_install(tx, job.id, target->operation);
  if (!handed_over) {
    co_await ctx.operations->finish_download_operation(tx, job.id, job.token);
    guard.disarm();
    emit_event(tx, events::DownloadGameFilesFinished{job.id});
    co_return;
  }
  // From here the operation belongs to the install. Only the download token is dropped, so a later
  // cancel request finds no download to stop.
  co_await ctx.operations->clear_active_download(job.id, job.token);
  emit_event(tx, events::DownloadGameFilesFinished{job.id});
  guard.disarm();
  // Runs inside this same task, so the tracked task lasts until the install is done.
  co_await handle_install_game(ctx, tx, job.id, target->root, target->installed, std::move(job.player_name),
                               std::move(job.language));
}

rt::Task<void> download_game_files_task(PeerCtx ctx, EventSender tx, OrchestrateDownload orchestrate,
                                        DownloadRun run, DownloadJob job) {
  // A reference into `run`, which the coroutine owns, so the guard lives as long as the task.
  auto& guard = run.guard;
  // Files and peers are moved out for good, while the id, folder and token stay in the job because
  // the steps below still use them.
  const auto result = co_await orchestrate(job.id, std::move(job.files), job.game_dir, std::move(job.peers),
                                           std::move(job.file_peers), tx, job.token);
  if (result) {
    co_await finish_successful_download(ctx, tx, guard, job);
    co_return;
  }
  // A failed or cancelled transfer may already have changed the folder, so the library is
  // rescanned in both cases.
  const auto refreshed = co_await refresh_local_library(ctx, tx, job.id);
  if (!refreshed)
    log::error(kTarget, "Failed to refresh local library after download failure: {}", refreshed.error());
  co_await ctx.operations->finish_download_operation(tx, job.id, job.token);
  guard.disarm();
  // The token, not the error text, decides what kind of ending this is: a cancelled download is
  // logged as information and sends no failure event.
  if (job.token.is_cancelled()) {
    log::info(kTarget, "Download cancelled for {}: {}", job.id, result.error());
    co_return;
  }
  log::error(kTarget, "Download failed for {}: {}", job.id, result.error());
  emit_event(tx, events::DownloadGameFilesFailed{job.id});
}

// Registers the Downloading entry with the download's token and starts the task; false when the game is busy.
// The entry counts as running from here until the task ends.
rt::Task<bool> start_download(const PeerCtx& ctx, const EventSender& tx,
                              const OrchestrateDownload& orchestrate, DownloadJob job) {
  // Registration comes before the spawn, so a second request for the same game is refused even if
  // the first task has not run yet.
  auto run = co_await ctx.operations->begin_download(tx, job.id, job.token);
  if (!run) {
    log::warn(kTarget, "Operation for {} already in progress; ignoring {}", job.id, "new download request");
    co_return false;
  }
  spawn_tracked(ctx, download_game_files_task(ctx, tx, orchestrate, std::move(*run), std::move(job)));
  co_return true;
}

}  // namespace

std::vector<db::GameFileDescription> files_to_download(std::vector<db::GameFileDescription> requested,
                                                       std::vector<db::GameFileDescription> validated) {
  // An empty request means the whole game, so the validated list is used as it is.
  if (requested.empty())
    return validated;
  // Keys use forward slashes so that both spellings of a path meet: a request for "data\a.bin"
  // with size 10 finds the validated "data/a.bin" with size 12 and leaves with size 12. Requested
  // paths without a match keep their own values, and validated files that were not requested are
  // not added.
  std::unordered_map<std::string, std::uint64_t> settled;
  for (const auto& file : validated)
    settled.emplace(platform::winpath::to_forward_slashes(file.relative_path), file.size);
  // The majority settles only files: a path it settled is a file, even where the request says folder.
  for (auto& file : requested) {
    if (const auto it = settled.find(platform::winpath::to_forward_slashes(file.relative_path));
        it != settled.end()) {
      file.is_dir = false;
      file.size = it->second;
    }
  }
  return requested;
}

namespace {

// The newest-version file lists are copied under the table's read lock and settled on the blocking pool:
// however long they are, the check holds neither the lock nor an executor thread.
rt::Task<Result<MajorityValidation>> settle_file_sizes(const SharedPeerDb& peer_db, const std::string& id) {
  FileLists lists;
  {
    const auto table = co_await peer_db->read();
    lists = table->latest_file_lists(id);
  }
  // The lists are moved into the lambda, so the check owns its input on the blocking pool and
  // depends on nothing the lock protected.
  auto check = [lists = std::move(lists)] { return majority_file_sizes(lists); };
  co_return co_await rt::spawn_blocking(std::move(check));
}

}  // namespace

rt::Task<Result<SettledDownload>> settle_download(SharedPeerDb peer_db, std::string id,
                                                  std::vector<db::GameFileDescription> requested) {
  // An error from the majority check ends the settling, even when the request brought its own file
  // list.
  auto validation = co_await settle_file_sizes(peer_db, id);
  if (!validation)
    co_return fail(std::move(validation)
                       .error()
                       .context(fmt::format("File size majority validation failed for {}", id)));
  log::info(kTarget, "Majority validation: {} validated files, {} trusted peers for game {}",
            validation->validated_files.size(), validation->trusted_peers.size(), id);
  auto files = files_to_download(std::move(requested), std::move(validation->validated_files));
  // Reached only when the request was empty and the majority settled no files either.
  if (files.empty())
    co_return fail("No validated file descriptions available to download game {}; request metadata first",
                   id);
  // The list of trusted peers may be empty here. That is left to the caller, because a local copy
  // can still serve the game.
  co_return SettledDownload{std::move(files), std::move(validation->trusted_peers),
                            std::move(validation->file_peers)};
}

Error no_trusted_peers(std::string_view id) {
  return Error(fmt::format("No trusted peers available after majority validation for game {}", id));
}

namespace {

// Everything after the command is read: a task of its own, so the command loop goes on meanwhile.
rt::Task<void> download_game_files(PeerCtx ctx, EventSender tx, OrchestrateDownload orchestrate,
                                   commands::DownloadGameFiles command) {
  // A reference into the command, which this coroutine owns. Later moves take other members of the
  // command, so the id stays valid to the end.
  auto& id = command.id;
  const bool known = co_await in_catalog_or_refuse(ctx, id, "download command");
  // No operation has been registered yet, so a refusal at this stage needs only the failure event
  // and no cleanup.
  if (!known) {
    emit_event(tx, events::DownloadGameFilesFailed{id});
    co_return;
  }
  auto settled = co_await settle_download(ctx.peer_db, id, std::move(command.file_descriptions));
  if (!settled) {
    log::error(kTarget, "{}", settled.error());
    emit_event(tx, events::DownloadGameFilesFailed{id});
    co_return;
  }
  // Read after the check, which other commands (a change of game directory among them) do not wait for.
  const auto game_dir = co_await current_game_dir(ctx);
  const bool local_copy = co_await is_locally_servable(ctx, game_dir, id);
  // Without trusted peers only a copy that passes the servable check can help: in the catalogue,
  // idle and downloaded.
  if (settled->peers.empty()) {
    if (!local_copy) {
      log::error(kTarget, "{}", no_trusted_peers(id));
      emit_event(tx, events::DownloadGameFilesFailed{id});
      co_return;
    }
    log::info(kTarget, "Using locally downloaded files for game {}; skipping peer transfer", id);
    // Begin and finished are both sent although nothing is transferred, so the listener sees the
    // same sequence as for a real download. The install then starts as a task of its own, since
    // there is no download operation to take over.
    emit_event(tx, events::DownloadGameFilesBegin{id});
    emit_event(tx, events::DownloadGameFilesFinished{id});
    spawn_install_task(ctx, tx, id, std::move(command.player_name), std::move(command.language));
    co_return;
  }
  // Each download gets its own child of the shutdown token, so cancelling one leaves the others
  // running.
  DownloadJob job{id,
                  std::move(settled->files),
                  game_dir,
                  std::move(settled->peers),
                  std::move(command.player_name),
                  std::move(command.language),
                  std::move(settled->file_peers),
                  ctx.shutdown.child()};
  co_await start_download(ctx, tx, orchestrate, std::move(job));
}

}  // namespace

rt::Task<void> handle_download_game_files(const PeerCtx& ctx, const EventSender& tx,
                                          const OrchestrateDownload& orchestrate,
                                          commands::DownloadGameFiles command) {
  log::info(kTarget, "Got PeerCommand::DownloadGameFiles");
  // The task gets its own copies of the context, sender and orchestrator, so the references passed
  // in need not outlive this call.
  spawn_tracked(ctx, download_game_files(ctx, tx, orchestrate, std::move(command)));
  co_return;
}

}  // namespace vessiq::peer::handlers
