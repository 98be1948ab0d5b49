#pragma once
#include "peer/internal.hpp"

// Which game a changed path concerns (`changed_game_id`).

#include <optional>
#include <string>
#include <string_view>

namespace vessiq::peer::library {

/// The game folder that `path` lies in, or none: for paths outside `game_dir`, the directory itself,
/// ".vessiq", and changes inside the launcher's own entries of a game folder ("local" in any ASCII case,
/// ".sync", ".local.*", ".version.ini.*", ".quorvin_game_installed", ".vessiq.json", ".vessiq"). Both paths
/// are this system's own: "/" separates, and a folder or entry whose name holds a backslash is no part of a
/// game (`is_shareable_name`). Empty and "." components are skipped; components compare exactly.
std::optional<std::string> changed_game_id(std::string_view path, std::string_view game_dir);

}  // namespace vessiq::peer::library
