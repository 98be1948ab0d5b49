/*
 * Takes commands off the channel one by one and passes each to its handler until shutdown or a
 * closed channel ends the loop. Awaited handlers delay the next command, so long work goes into
 * tracked tasks: install, uninstall and removal are spawned here, while the download handler is
 * awaited but spawns its own task. A cancel request can therefore be read while a download runs.
 */
#include "peer/handlers/command_loop.hpp"

#include "log/log.hpp"
#include "peer/handlers/file_list.hpp"
#include "peer/handlers/game_dir.hpp"
#include "peer/handlers/install_tasks.hpp"
#include "peer/handlers/target.hpp"
#include "peer/handlers/tasks.hpp"
#include "rt/race.hpp"

namespace vessiq::peer::handlers {

namespace {

// The command is owned here, so each arm can move its strings on to the handler.
rt::Task<void> handle(PeerCtx& ctx, EventSender& tx, const HandlerParts& parts, PeerCommand command) {
  if (std::holds_alternative<commands::ListGames>(command)) {
    log::info(kTarget, "ListGames command received");
    co_await emit_peer_game_list(ctx.peer_db, tx);
  } else if (auto* get = std::get_if<commands::GetGame>(&command)) {
    co_await handle_get_game(ctx, tx, std::move(get->id), false);
  } else if (auto* update = std::get_if<commands::UpdateGame>(&command)) {
    co_await handle_get_game(ctx, tx, std::move(update->id), true);
  } else if (auto* download = std::get_if<commands::DownloadGameFiles>(&command)) {
    co_await handle_download_game_files(ctx, tx, parts.orchestrate_download, std::move(*download));
  } else if (auto* install = std::get_if<commands::InstallGame>(&command)) {
    spawn_install_task(ctx, tx, std::move(install->id), std::move(install->player_name),
                       std::move(install->language));
  } else if (auto* uninstall = std::get_if<commands::UninstallGame>(&command)) {
    spawn_tracked(ctx, handle_uninstall_game(ctx, tx, std::move(uninstall->id)));
  } else if (auto* remove = std::get_if<commands::RemoveDownloadedGame>(&command)) {
    spawn_tracked(ctx, remove_downloaded_task(ctx, tx, std::move(remove->id)));
  } else if (const auto* cancel = std::get_if<commands::CancelDownload>(&command)) {
    co_await handle_cancel_download(ctx, cancel->id);
  } else if (auto* set_dir = std::get_if<commands::SetGameDir>(&command)) {
    co_await handle_set_game_dir(ctx, tx, std::move(set_dir->path));
  } else {
    log::info(kTarget, "GetPeerCount command received");
    co_await emit_peer_count(ctx.peer_db, tx);
  }
}

}  // namespace

void spawn_install_task(const PeerCtx& ctx, const EventSender& tx, std::string id,
                        std::optional<std::string> player_name, std::optional<std::string> language) {
  spawn_tracked(ctx, install_task(ctx, tx, std::move(id), std::move(player_name), std::move(language)));
}

rt::Task<void> handle_cancel_download(const PeerCtx& ctx, const std::string& id) {
  // The game may have no token because its download has ended or never began; the request then
  // changes nothing.
  const auto token = co_await ctx.operations->download_token(id);
  if (!token) {
    log::warn(kTarget, "Ignoring cancel request for inactive download {}", id);
    co_return;
  }
  log::info(kTarget, "Cancelling download for game {}", id);
  // This only signals. The download task sees the cancelled token, clears its own entries and
  // leaves out the failure event.
  token->cancel();
}

rt::Task<Result<void>> command_loop(PeerCtx& ctx, EventSender& tx, CommandReceiver& commands,
                                    HandlerParts parts) {
  for (;;) {
    // Racing against shutdown keeps an idle loop from waiting for a command that may never come.
    auto next = co_await rt::race(ctx.shutdown.cancelled(), commands.recv());
    if (next.index() == 0)
      co_return Result<void>{};
    auto& command = std::get<1>(next);
    if (!command) {
      // Senders may go away during an orderly shutdown, and the race may report the closed channel
      // first. Checking the token again keeps that case a success rather than an error.
      if (ctx.shutdown.is_cancelled())
        co_return Result<void>{};
      co_return fail("peer command channel closed unexpectedly");
    }
    co_await handle(ctx, tx, parts, std::move(*command));
  }
}

}  // namespace vessiq::peer::handlers
