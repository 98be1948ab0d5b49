#pragma once
#include "peer/internal.hpp"

// The install, update and uninstall transactions over one game root. Each records its intent before it
// touches the folder and None when it ends, stages a new copy in ".local.installing", moves the old one aside
// to ".local.backup", and undoes only what it did itself when a step fails. Log target
// "vessiq_peer::install::transaction".

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "peer/install/unpacker.hpp"
#include "rt/runtime.hpp"
#include "util/error.hpp"

namespace vessiq::peer::install {

namespace fs = std::filesystem;

/// Whether a file name is an archive's: its extension (after the last dot that is not the first character) is
/// exactly "ovk", byte for byte.
bool is_archive_name(std::string_view name);

/// The version in the root's "version.ini" when the game is downloaded; none when it is not, or when the file
/// is malformed. A read failure is logged as a warning and gives none.
std::optional<std::string> read_installed_version(const fs::path& game_root);

/// Unpacks every archive of the root into `staging`, one at a time, in byte order of their names. Fails with
/// "no .ovk archives found in {}" when there is none, or with the first unpacker error.
rt::Task<Result<void>> extract_ovk_archives(fs::path game_root, fs::path staging,
                                            std::shared_ptr<Unpacker> unpacker);

/// The first regular file named `name` (byte for byte) in a depth-first walk from `start`: a folder's own
/// files before its sub-folders, sub-folders in ascending byte order of their names. Links are not followed.
Result<std::optional<fs::path>> find_file_named(const fs::path& start, std::string_view name);

/// Overwrites the first file named `name` under `staging` with `text` (no line break added). Without a text
/// or without such a file nothing is written.
rt::Task<Result<void>> write_settings_files(fs::path staging, std::string name,
                                            std::optional<std::string> text);

/// A fresh install: extracts the archives into a marked staging folder, writes the settings and promotes the
/// staging folder to "local".
rt::Task<Result<void>> install_transaction(fs::path state_dir, std::string game_id, fs::path game_root,
                                           std::shared_ptr<Unpacker> unpacker,
                                           std::optional<std::string> player_name,
                                           std::optional<std::string> language);

/// An update over an installed copy: moves "local" to the backup, builds the new copy, promotes it and drops
/// the backup; a failed step puts the old copy back.
rt::Task<Result<void>> update_transaction(fs::path state_dir, std::string game_id, fs::path game_root,
                                          std::shared_ptr<Unpacker> unpacker,
                                          std::optional<std::string> player_name,
                                          std::optional<std::string> language);

/// Undoes an update: removes an owned staging folder and, when "local" was moved, restores the backup.
rt::Task<Result<void>> rollback_update(fs::path game_root, bool local_moved);

/// The failure of `remove_local_via_backup`, and whether "local" had already been moved to the backup.
struct RemoveLocalError {
  Error error;
  bool local_moved;
};

/// Removes "local" by moving it to the backup, marking that folder and deleting it there. Nothing to do when
/// "local" is not a directory.
rt::Task<tl::expected<void, RemoveLocalError>> remove_local_via_backup(fs::path game_root);

/// Uninstalls: removes "local" through the backup; on failure, what remains comes back as "local". The
/// archives and "version.ini" stay.
rt::Task<Result<void>> uninstall_transaction(fs::path state_dir, std::string game_id, fs::path game_root);

}  // namespace vessiq::peer::install
