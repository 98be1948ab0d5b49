/*
 * Supplies the steps by which transactions claim, empty and swap the reserved folders of a game
 * root. Ownership is read from a marker file on disk and never kept in memory, so it can still be
 * judged after a restart. Preparing a folder and freeing the backup slot test the marker before
 * they delete; plain removal and restoring do not, so their callers must have settled that the
 * folder may go.
 */
#include "peer/install/reserved.hpp"

#include "platform/fs.hpp"

namespace vessiq::peer::install {

bool dir_exists(const fs::path& path) {
  const auto status = platform::stat(path);
  return status && status->type == platform::FileType::Directory;
}

bool is_owned(const fs::path& folder) {
  const auto status = platform::lstat(folder / kOwnedMarker);
  return status && status->type == platform::FileType::Regular;
}

namespace {

// Removes a tree; a marker at its top goes last, so that a removal cut short by the end of the process leaves
// an owned folder that the next recovery still recognises and removes.
Result<void> remove_tree_marker_last(const fs::path& path) {
  const auto status = platform::lstat(path);
  if (!status || status->type != platform::FileType::Directory)
    return platform::remove_all_nofollow(path);
  VESSIQ_TRY_ASSIGN(const auto names, platform::list_dir_names(path));
  for (const auto& name : names)
    if (name != kOwnedMarker)
      VESSIQ_TRY(platform::remove_all_nofollow(path / name));
  // A child that fails to go returns before this line, so the marker outlives a failed removal as
  // well.
  return platform::remove_all_nofollow(path);
}

}  // namespace

rt::Task<Result<void>> remove_dir_if_exists(fs::path path) {
  co_return co_await rt::spawn_blocking([&] { return remove_tree_marker_last(path); });
}

rt::Task<Result<void>> write_owned_marker(fs::path folder) {
  co_return co_await rt::spawn_blocking([&]() -> Result<void> {
    const auto status = platform::lstat(folder);
    if (status && status->type == platform::FileType::Symlink)
      return {};
    return platform::create_empty_file_nofollow(folder, kOwnedMarker);
  });
}

rt::Task<Result<void>> prepare_reserved_dir(fs::path folder) {
  if (platform::stat(folder)) {
    // A plain file at this path is refused too, since it exists but cannot hold a marker.
    if (!is_owned(folder))
      co_return fail("refusing to reuse markerless directory {}", folder.string());
    VESSIQ_CO_TRY(co_await remove_dir_if_exists(folder));
  }
  VESSIQ_CO_TRY(co_await rt::spawn_blocking([&] { return platform::create_dir_all(folder); }));
  co_return co_await write_owned_marker(folder);
}

rt::Task<Result<void>> ensure_backup_slot(fs::path backup) {
  if (!platform::stat(backup))
    co_return Result<void>{};
  if (!is_owned(backup))
    co_return fail("refusing to replace markerless backup {}", backup.string());
  co_return co_await remove_dir_if_exists(backup);
}

rt::Task<Result<void>> restore_backup(fs::path game_root) {
  const fs::path backup = game_root / kBackupDir;
  // This test comes before the removal below, so that "local" is not deleted when there is no
  // backup folder to take its place.
  if (!dir_exists(backup))
    co_return Result<void>{};
  const fs::path local = game_root / kLocalDir;
  VESSIQ_CO_TRY(co_await remove_dir_if_exists(local));
  co_return co_await rt::spawn_blocking([&] { return platform::rename_and_sync(backup, local); });
}

}  // namespace vessiq::peer::install
