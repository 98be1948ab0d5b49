#pragma once

// Showing a game's folder in the file manager, confined to a catalogue game's own folder inside the game
// directory. Log target `vessiq_desktop`.

#include <string>

#include "desktop/app_handle.hpp"

namespace vessiq::desktop {

/// True when the file manager was asked to show the game's root folder.
rt::Task<bool> open_game_files(AppHandle app, std::string id);

}  // namespace vessiq::desktop
