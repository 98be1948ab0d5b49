#pragma once

// A game's thumbnail as a data URL, read from the resource folder.

#include <string>

#include "desktop/app_handle.hpp"

namespace vessiq::desktop {

/// "data:image/jpeg;base64,…" of "assets/{id}.jpg" in the resource folder. Only a plain game id is looked up,
/// so the id cannot reach another file; every failure is the call's error.
rt::Task<Result<std::string>> get_game_thumbnail(AppHandle app, std::string game_id);

}  // namespace vessiq::desktop
