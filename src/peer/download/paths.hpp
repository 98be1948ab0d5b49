#pragma once
#include "peer/internal.hpp"

// Where a download may write: every path of a game's file list must name something inside that game's own
// folder, and never an entry the launcher keeps there (`game_folder::is_reserved_for_download`): the
// installed copy ("local"), the install's reserved folders (".local.*"), player data (".sync"), the
// download's own
// ".version.ini.*" files, legacy state or an ownership marker. Names are compared in any ASCII letter case
// and with trailing dots and spaces ignored, as Windows would; "." and empty components are refused, so that
// one file has one spelling.

#include <filesystem>
#include <string_view>

#include "util/error.hpp"

namespace vessiq::peer::download {

namespace fs = std::filesystem;

/// The check on the text alone: the first component is exactly `game_id` (itself one plain component), no
/// component is empty, "." or "..", and no reserved entry is named. Fails with "refusing to download {} for
/// game {}: {}" (the path, the id, the reason).
Result<void> check_game_path(std::string_view game_id, std::string_view relative_path);

/// `check_game_path`, then `validate_relative_path` against `game_dir`, then the same rules on the resolved
/// path, so that a link inside the game's folder cannot lead into another game or into "local". Returns the
/// absolute path to write.
Result<fs::path> resolve_game_path(const fs::path& game_dir, std::string_view game_id,
                                   std::string_view relative_path);

}  // namespace vessiq::peer::download
