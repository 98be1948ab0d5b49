#pragma once

// Two commands that work on this machine alone: showing a game's folder in the file manager, confined to a
// catalogue game's own folder inside the game directory, and a game's thumbnail as a data URL. Log target
// `vessiq_desktop`.

#include <string>

#include "desktop/app_handle.hpp"

namespace vessiq::desktop {

/// True when the file manager was asked to show the game's root folder.
rt::Task<bool> open_game_files(AppHandle app, std::string id);

/// "data:image/jpeg;base64,…" of "assets/{id}.jpg" in the resource folder. Only a plain game id is looked up,
/// so the id cannot reach another file; every failure is the call's error.
rt::Task<Result<std::string>> get_game_thumbnail(AppHandle app, std::string game_id);

/// Standard Base64 with padding.
std::string base64_encode(std::string_view bytes);

}  // namespace vessiq::desktop
