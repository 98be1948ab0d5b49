#pragma once

// The commands that hand one request to the peer runtime and answer at once: install and update, uninstall
// and removal of downloaded files, the peers' game list, the peer count and the cancellation of a download.
// Their guards log and answer quietly (false, null or 0). Log target `vessiq_desktop`.

#include <string>

#include "desktop/app_handle.hpp"

namespace vessiq::desktop {

/// A game that is not downloaded: its settings are stored and its file list requested. Downloaded but not
/// installed: sent to installation with the settings. True when a command was sent.
rt::Task<bool> install_game(AppHandle app, std::string id, std::string language, std::string username);
/// Stores the settings and asks for the game's file list for an update. True when the command was sent.
rt::Task<bool> update_game(AppHandle app, std::string id, std::string language, std::string username);
rt::Task<bool> uninstall_game(AppHandle app, std::string id);
/// Only for a catalogue game that is downloaded and not installed.
rt::Task<bool> remove_downloaded_game(AppHandle app, std::string id);
/// Asks the runtime for the games; without one, sends again why it last failed to start.
rt::Task<void> request_games(AppHandle app);
/// Always 0: the count arrives as "peer-count-updated".
rt::Task<std::uint64_t> get_peer_count(AppHandle app);
/// Drops the game's pending settings first, in every case; true when the cancellation was sent.
rt::Task<bool> cancel_download(AppHandle app, std::string id);

}  // namespace vessiq::desktop
