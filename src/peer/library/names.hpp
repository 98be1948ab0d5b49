#pragma once
#include "peer/internal.hpp"

// The rules by name that tell the entries of a game directory apart. Every part that judges a game folder or
// an entry of one by its name (the library, the recovery and migration of the installer, the peer server)
// asks these, so that they agree.

#include <string_view>

namespace vessiq::peer::library {

/// Whether an entry of the game directory may be a game folder by its name: valid UTF-8 and not the legacy
/// state folder ".vessiq" (compared byte for byte).
bool is_game_folder_name(std::string_view name);

/// Whether a name may be part of a game that peers share. A name holding a backslash cannot exist on a
/// Windows peer, where the backslash separates folders, and every path a peer sends reads it so: such a file
/// or folder is left out of the library (its listing, its games, its change notifications).
bool is_shareable_name(std::string_view name);

}  // namespace vessiq::peer::library
