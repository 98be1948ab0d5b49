/*
 * Turns page requests into commands for the peer runtime, after checking them against the shared
 * state. The install, update, uninstall and removal commands first refuse a game that already has
 * an active operation, and each path needs a copy of the command sender, which is absent until the
 * runtime has started. A true result means only that the command was handed over, not that the
 * work succeeded. Settings that must outlive the call wait in `install_settings`, stored before
 * the send and cleared again if it fails.
 */
#include "desktop/peer_commands.hpp"

#include "desktop/bridge.hpp"
#include "desktop/game_dir.hpp"
#include "log/log.hpp"

namespace vessiq::desktop {

namespace {

constexpr std::string_view kTarget = "vessiq_desktop";

// A copy of the command sender, or none (with the warning) while the peer runtime has not started.
rt::Task<std::optional<peer::CommandSender>> command_sender(const AppHandle& app,
                                                            bool warn_when_missing = true) {
  // Dereferencing the guard copies the optional, and the guard goes at the end of this statement,
  // so no caller holds the lock while it sends.
  std::optional<peer::CommandSender> sender = *co_await app.state.peer_command_tx->read();
  if (!sender && warn_when_missing)
    log::warn(kTarget, "Peer system not initialized yet");
  co_return sender;
}

// True when the backend's copy of the active operations holds the game; then it warns.
rt::Task<bool> has_active_operation(const AppHandle& app, const std::string& id) {
  // The read lock lasts for this statement only. Any kind of operation counts as busy here,
  // whereas `cancel_download` looks at the kind.
  const bool busy = (co_await app.state.active_operations->read())->contains(id);
  if (busy)
    log::warn(kTarget, "Game already has an active operation: {}", id);
  co_return busy;
}

// False tells the caller to undo what it stored for the command; the error itself is already
// logged here.
bool send(const peer::CommandSender& sender, peer::PeerCommand command) {
  if (auto sent = sender.send(std::move(command)); !sent) {
    log::error(kTarget, "Failed to send message to peer: {}", sent.error().message());
    return false;
  }
  return true;
}

struct LocalFlags {
  bool downloaded;
  bool installed;
};

// The catalogue game's local flags, or none when the catalogue does not hold the id.
rt::Task<std::optional<LocalFlags>> catalogue_flags(const AppHandle& app, const std::string& id) {
  // The two flags are copied out while this guard lives, so callers choose their branch without
  // holding the catalogue's lock or an iterator into it.
  auto games = co_await app.state.games->read();
  auto it = games->games.find(id);
  if (it == games->games.end())
    co_return std::nullopt;
  co_return LocalFlags{it->second.downloaded, it->second.installed};
}

// Assigns through the map's index, so a later request for the same id replaces the earlier
// settings.
rt::Task<void> store_install_settings(const AppHandle& app, const std::string& id, InstallSettings settings) {
  (*co_await app.state.install_settings->write())[id] = std::move(settings);
}

}  // namespace

rt::Task<bool> install_game(AppHandle app, std::string id, std::string language, std::string username) {
  if (co_await has_active_operation(app, id))
    co_return false;
  // Read directly rather than through `command_sender`, because the missing runtime is reported
  // only after the catalogue check: an unknown id is logged as unknown even when there is no
  // sender.
  std::optional<peer::CommandSender> sender = *co_await app.state.peer_command_tx->read();
  const auto flags = co_await catalogue_flags(app, id);
  if (!flags) {
    log::warn(kTarget, "Ignoring install request for unknown game: {}", id);
    co_return false;
  }
  InstallSettings settings = build_install_settings(language, username);
  if (!sender) {
    log::warn(kTarget, "Peer system not initialized yet");
    co_return false;
  }
  bool sent = false;
  // The settings are moved in exactly one of the two sending branches. A game still to be
  // downloaded leaves them in the shared map, since `GetGame` carries only the id; a downloaded
  // one takes them along inside `InstallGame`.
  if (!flags->downloaded) {
    co_await store_install_settings(app, id, std::move(settings));
    sent = send(*sender, peer::commands::GetGame{id});
  } else if (!flags->installed) {
    sent = send(*sender, peer::commands::InstallGame{id, std::move(settings.player_name),
                                                     std::move(settings.language_word)});
  } else {
    log::info(kTarget, "Game is already installed: {}", id);
    co_return false;
  }
  // Covers both branches: a failed `GetGame` would otherwise leave settings behind for a download
  // that was not requested.
  if (!sent)
    co_await clear_install_settings(app, id);
  co_return sent;
}

rt::Task<bool> update_game(AppHandle app, std::string id, std::string language, std::string username) {
  if (co_await has_active_operation(app, id))
    co_return false;
  log::info(kTarget, "Starting update for game: {}", id);
  // Taken before the settings are stored, so a missing runtime returns with nothing to clean up.
  auto sender = co_await command_sender(app);
  if (!sender)
    co_return false;
  InstallSettings settings = build_install_settings(language, username);
  co_await store_install_settings(app, id, std::move(settings));
  if (!send(*sender, peer::commands::UpdateGame{id})) {
    co_await clear_install_settings(app, id);
    co_return false;
  }
  co_return true;
}

rt::Task<bool> uninstall_game(AppHandle app, std::string id) {
  if (co_await has_active_operation(app, id))
    co_return false;
  auto sender = co_await command_sender(app);
  if (!sender)
    co_return false;
  co_return send(*sender, peer::commands::UninstallGame{id});
}

rt::Task<bool> remove_downloaded_game(AppHandle app, std::string id) {
  if (co_await has_active_operation(app, id))
    co_return false;
  const auto flags = co_await catalogue_flags(app, id);
  if (!flags) {
    log::warn(kTarget, "Ignoring downloaded-file removal for unknown game: {}", id);
    co_return false;
  }
  // The flags must be exactly downloaded=true and installed=false; for example true/true is
  // refused, and so is false/false.
  if (!flags->downloaded || flags->installed) {
    log::warn(kTarget, "Ignoring downloaded-file removal for {}: downloaded={}, installed={}", id,
              flags->downloaded, flags->installed);
    co_return false;
  }
  auto sender = co_await command_sender(app);
  if (!sender)
    co_return false;
  co_return send(*sender, peer::commands::RemoveDownloadedGame{id});
}

rt::Task<void> request_games(AppHandle app) {
  log::debug(kTarget, "request_games");
  // With a sender the stored start failure is not looked at, even if the send fails; that is only
  // logged.
  if (auto sender = co_await command_sender(app)) {
    send(*sender, peer::commands::ListGames{});
    co_return;
  }
  // A page that registered its listeners after the runtime failed to start learns why now.
  if (auto failure = *co_await app.state.runtime_start_failure->read())
    emit_runtime_start_failure(app, *failure);
}

rt::Task<std::uint64_t> get_peer_count(AppHandle app) {
  // Passing false keeps this command silent while there is no runtime.
  auto sender = co_await command_sender(app, false);
  if (sender) {
    if (auto sent = sender->send(peer::commands::GetPeerCount{}); !sent)
      log::error(kTarget, "Failed to send GetPeerCount message to peer: {}", sent.error().message());
  }
  co_return 0;
}

rt::Task<bool> cancel_download(AppHandle app, std::string id) {
  co_await clear_install_settings(app, id);
  bool downloading = false;
  {
    // The inner scope releases the read lock before the awaits below. An id that is absent and one
    // with another kind of operation both count as not downloading.
    auto active = co_await app.state.active_operations->read();
    auto it = active->find(id);
    downloading = it != active->end() && it->second == peer::OperationKind::Downloading;
  }
  if (!downloading) {
    log::warn(kTarget, "Ignoring cancel request for inactive download: {}", id);
    co_return false;
  }
  auto sender = co_await command_sender(app);
  if (!sender)
    co_return false;
  co_return send(*sender, peer::commands::CancelDownload{id});
}

}  // namespace vessiq::desktop
