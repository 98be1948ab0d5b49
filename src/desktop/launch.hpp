#pragma once

// Starting a game's own scripts: Play runs "game_setup.cmd" hidden until it has once ended well (remembered
// by the setup marker) and then "game_start.cmd"; Start Server runs "server_start.cmd" and keeps its console.
// Every script runs elevated in the game's folder, made absolute, with four arguments: "local", the game id,
// the language code and the player name. Log target `vessiq_desktop`.

#include <filesystem>
#include <string>

#include "desktop/app_handle.hpp"

namespace vessiq::desktop {

/// Play: runs a due setup to its end, then starts the game and returns once the start script has failed or
/// the hold (`Platform::start_hold`) has passed. A setup that failed, or a start script that could not be
/// started, is logged and returned (the page's call fails with it); a started script that fails reaches the
/// page as "game-run-failed"; every other refusal is only logged.
rt::Task<Result<void>> run_game(AppHandle app, std::string id, std::string language, std::string username);

/// Start Server: true once the server script has been started.
rt::Task<bool> start_server(AppHandle app, std::string id, std::string language, std::string username);

}  // namespace vessiq::desktop
