#pragma once

// Which game a changed path concerns (`changed_game_id`).

#include <optional>
#include <string>
#include <string_view>

namespace vessiq::peer::library {

/// The game folder that `path` lies in, or none: for paths outside `game_dir`, the directory itself,
/// ".vessiq", and changes inside the launcher's own entries of a game folder ("local" in any ASCII case,
/// ".sync", ".local.*", ".version.ini.*", ".quorvin_game_installed", ".vessiq.json", ".vessiq"). Slash and
/// backslash both separate components; empty and "." components are skipped; components compare exactly.
std::optional<std::string> changed_game_id(std::string_view path, std::string_view game_dir);

}  // namespace vessiq::peer::library
