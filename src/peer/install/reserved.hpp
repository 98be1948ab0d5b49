#pragma once
#include "peer/internal.hpp"

// The folders of a game root that the transactions stage into and move aside into, and their ownership
// marker. A reserved folder that the launcher created holds an empty regular file ".vessiq_owned"; a folder
// of a reserved name without it is never reused or replaced (errors starting "refusing to"). The marker is
// never written or counted through a link: an archive can put a link of that name into an installed copy.

#include <filesystem>
#include <string_view>

#include "peer/game_folder.hpp"
#include "rt/runtime.hpp"
#include "util/error.hpp"

namespace vessiq::peer::install {

namespace fs = std::filesystem;

// The installer creates these names itself and compares them byte for byte.
using game_folder::kBackupDir;
using game_folder::kLocalDir;
using game_folder::kOwnedMarker;
using game_folder::kStagingDir;

/// Whether `path`, following links, is a directory; every error reads as false.
bool dir_exists(const fs::path& path);
/// Whether `folder`/.vessiq_owned is a regular file itself (a link of that name is no marker).
bool is_owned(const fs::path& folder);

/// Removes the folder recursively without following links inside it; a missing folder is success.
rt::Task<Result<void>> remove_dir_if_exists(fs::path path);
/// Creates, or truncates to zero bytes, `folder`/.vessiq_owned; an entry of that name that is a link (or any
/// other non-regular file but a folder) is replaced, its target untouched. A `folder` that is itself a link
/// is left unmarked: nothing is written into its target, and the link is only ever removed as itself.
rt::Task<Result<void>> write_owned_marker(fs::path folder);
/// Makes `folder` exist, empty but for a fresh marker. An existing owned folder is removed first; a
/// markerless one is refused with "refusing to reuse markerless directory {}" and left alone.
rt::Task<Result<void>> prepare_reserved_dir(fs::path folder);
/// Makes room for a new backup: nothing there (or unreadable) is success, an owned backup is removed, a
/// markerless one is refused with "refusing to replace markerless backup {}".
rt::Task<Result<void>> ensure_backup_slot(fs::path backup);
/// Puts ".local.backup" back as "local" (removing "local" first) when the backup is a directory; otherwise
/// changes nothing. Stops at the first failing step. The game root is flushed after the rename.
rt::Task<Result<void>> restore_backup(fs::path game_root);

}  // namespace vessiq::peer::install
