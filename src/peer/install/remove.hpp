#pragma once
#include "peer/internal.hpp"

// Guarded removal of a game's downloaded files: the whole game root goes, but only once it is proven to be a
// real directory directly inside the game directory, a completed download, and free of an installed copy and
// of transaction folders. Every check runs before anything is deleted. Logs nothing.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fs.hpp"
#include "rt/runtime.hpp"
#include "util/error.hpp"

namespace vessiq::peer::install {

namespace fs = std::filesystem;

/// The metadata of the path itself (a final link is not followed); none when the path does not exist.
Result<std::optional<platform::FileStatus>> symlink_metadata_opt(const fs::path& path);

/// Fails with "refusing to remove game root with {label}: {path}" when anything at all is at `path`.
Result<void> refuse_if_reserved_dir_present(std::string_view label, const fs::path& path);

/// Succeeds only when `game_root` is the direct child of `game_dir` named exactly `game_id` (both paths
/// compared component by component); else "refusing to remove game root outside direct game-dir child: {}".
Result<void> ensure_direct_child(const fs::path& game_dir, const fs::path& game_root,
                                 std::string_view game_id);

/// Removes the folder of `game_id` in `game_dir` after the ordered checks; a missing folder is success with
/// nothing deleted. The checks and the removal run on the blocking pool.
rt::Task<Result<void>> remove_downloaded_game_root(fs::path game_dir, std::string game_id);

}  // namespace vessiq::peer::install
