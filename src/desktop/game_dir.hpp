#pragma once

// The game directory: the check that the page makes before it applies a folder, and the change of folder,
// which is also the one place where the peer runtime starts. Log target `vessiq_desktop`.

#include <string>
#include <string_view>

#include "desktop/app_handle.hpp"

namespace vessiq::desktop {

/// The component that "peer-runtime-failed" names when the runtime could not start at all (the peers'
/// identity unreadable, the peer id not made): the page shows the reason in place of the library.
inline constexpr std::string_view kRuntimeStart = "PeerRuntimeStart";

/// Sends the page "peer-runtime-failed" with `kRuntimeStart` and the reason; a failed send is logged.
void emit_runtime_start_failure(const AppHandle& app, const std::string& reason);

/// Whether the path, as given, names a directory (links followed). Creates, changes and logs nothing.
bool game_directory_exists(const std::string& path);

/// Applies a game directory: checks it, runs the legacy migration (skipped when the folder is unchanged and
/// the runtime runs), stores it, loads the catalogue once, resets the games' local flags when the folder
/// changed, publishes the games list, then starts the peer runtime (a start that fails is sent to the page as
/// "peer-runtime-failed" with `kRuntimeStart` and the reason; the next call tries again) or hands it the
/// folder. Two paths name the same folder when the runtime would take them for one (a trailing separator is
/// no change). Refusals are logged and end the command; the catalogue's failure is returned.
rt::Task<Result<void>> update_game_directory(AppHandle app, std::string path);

}  // namespace vessiq::desktop
