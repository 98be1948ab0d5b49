#pragma once
#include "peer/internal.hpp"

// The game's files on disk during a download: pre-allocation before the transfer, the flush to stable storage
// before the commit, and the removal of a cancelled download's payload. Log target
// "vessiq_peer::download::storage".

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/game.hpp"
#include "platform/fs.hpp"
#include "rt/runtime.hpp"
#include "util/error.hpp"

namespace vessiq::peer::download {

namespace fs = std::filesystem;

/// Creates every folder of the plan and every file but the root "version.ini" (`sentinel_path`) at its
/// planned length, in plan order; each path is resolved with `resolve_game_path` first. The first failure
/// ends it; a length the file system cannot give a file fails with "failed to pre-allocate file {} (size:
/// {})".
rt::Task<Result<void>> preallocate_files(fs::path game_dir, std::string game_id,
                                         std::vector<db::GameFileDescription> files,
                                         std::string sentinel_path);

/// Flushes every file of the plan but the root "version.ini" to stable storage, so that the "version.ini"
/// written after it never stands beside payload that a power cut could still lose.
rt::Task<Result<void>> sync_downloaded_files(fs::path game_dir, std::string game_id,
                                             std::vector<db::GameFileDescription> files,
                                             std::string sentinel_path);

/// The metadata of the path itself (a link is not followed), nothing when it does not exist, or the error.
Result<std::optional<platform::FileStatus>> symlink_metadata_if_exists(const fs::path& path);
/// Removes the folder only when it is empty; a missing or non-empty folder is success.
Result<void> remove_dir_if_empty(const fs::path& path);

/// Empties the game root of everything a download brought, keeping "local" (any letter case), ".sync" and
/// the ".local.*" folders, then removes the root when it is empty. Links are removed as links, never entered.
/// Refuses a root that is a link or not a folder, and a game id that is not one plain folder name. The
/// download marker is removed last.
rt::Task<Result<void>> discard_download_payload(fs::path game_dir, std::string game_id);

/// What a crash left of a download in the game root: a root with the download marker but no "version.ini"
/// holds a download that never finished, and its payload is discarded as a cancelled one's is; beside a
/// "version.ini" (a crash just after the commit) only the marker goes. A root that is a link or has no marker
/// (a regular file) is left as it is. Tells whether a payload was discarded.
rt::Task<Result<bool>> discard_interrupted_download(fs::path game_dir, std::string game_id);

}  // namespace vessiq::peer::download
