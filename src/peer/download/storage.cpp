/*
 * Does the blocking disk work of a download: laying out its files at full length, flushing them,
 * and removing what a cancelled or crashed download left. The coroutines near the end run the
 * functions above them on the blocking pool. Recovery after a crash rests on two names in the game
 * root: the marker tells that a download was under way, and the version file that it was
 * committed. Hence layout and flush skip the sentinel, and a discard takes the marker away last.
 */
#include "peer/download/storage.hpp"

#include "json/debug_format.hpp"
#include "log/log.hpp"
#include "peer/download/paths.hpp"
#include "peer/game_folder.hpp"
#include "platform/win_path.hpp"

namespace vessiq::peer::download {

namespace {

constexpr std::string_view kTarget = "vessiq_peer::download::storage";

// Errors name the entry by its path in the file list (the system's own text says "Is a directory" alone).
Result<void> preallocate_file(const fs::path& path, const db::GameFileDescription& entry) {
  // The folder may not be there yet: nothing here requires a folder's own entry to come before its
  // files in the plan.
  if (path.has_parent_path()) {
    VESSIQ_TRY(with_context(platform::create_dir_all(path.parent_path()), "failed to create the folder of {}",
                            json::bounded_text(entry.relative_path)));
  }
  VESSIQ_TRY_ASSIGN(auto file, with_context(platform::File::create(path), "failed to create file {}",
                                            json::bounded_text(entry.relative_path)));
  // The full length is set up front because chunks are written at their own offsets, in whatever
  // order they arrive.
  VESSIQ_TRY(with_context(file.set_len(entry.size), "failed to pre-allocate file {} (size: {})",
                          json::bounded_text(entry.relative_path), entry.size));
  log::debug(kTarget, "Pre-allocated file {} with {} bytes", json::bounded_text(entry.relative_path),
             entry.size);
  return {};
}

Result<void> preallocate(const fs::path& game_dir, const std::string& game_id,
                         const std::vector<db::GameFileDescription>& files,
                         const std::string& sentinel_path) {
  // The first failure returns at once and leaves on disk what earlier entries created.
  for (const auto& entry : files) {
    // Creating it here would make a crashed download look complete to `discard_interrupted`, which
    // goes by its mere presence.
    if (entry.relative_path == sentinel_path)
      continue;
    VESSIQ_TRY_ASSIGN(const auto path, resolve_game_path(game_dir, game_id, entry.relative_path));
    if (entry.is_dir) {
      VESSIQ_TRY(with_context(platform::create_dir_all(path), "failed to create folder {}",
                              json::bounded_text(entry.relative_path)));
    } else {
      VESSIQ_TRY(preallocate_file(path, entry));
    }
  }
  return {};
}

Result<void> sync_files(const fs::path& game_dir, const std::string& game_id,
                        const std::vector<db::GameFileDescription>& files, const std::string& sentinel_path) {
  for (const auto& entry : files) {
    if (entry.is_dir || entry.relative_path == sentinel_path)
      continue;
    VESSIQ_TRY_ASSIGN(const auto path, resolve_game_path(game_dir, game_id, entry.relative_path));
    const std::string shown = json::bounded_text(entry.relative_path);
    VESSIQ_TRY_ASSIGN(auto file, with_context(platform::File::open_read(path), "failed to open {}", shown));
    VESSIQ_TRY(with_context(file.sync(), "failed to flush {}", shown));
  }
  return {};
}

Result<void> remove_entry(const fs::path& path) {
  // Looks at the entry itself, so a link to a folder is not of type Directory and goes to
  // `remove_file` below instead of having its target emptied.
  VESSIQ_TRY_ASSIGN(const auto status, symlink_metadata_if_exists(path));
  if (!status)
    return {};
  if (status->type == platform::FileType::Directory)
    return platform::remove_all_nofollow(path);
  auto removed = platform::remove_file(path);
  // Something else may have removed the entry since the look above; an entry already gone is the
  // wanted result.
  if (!removed && !removed.error().is_not_found())
    return removed;
  return {};
}

Result<void> discard(const fs::path& game_dir, const std::string& game_id) {
  // The id becomes a path component under `game_dir` and the steps below delete, so it is checked
  // before anything on disk is touched.
  if (!platform::winpath::is_plain_game_id(game_id))
    return fail("refusing to discard cancelled download for game id {}", game_id);
  const fs::path root = game_dir / game_id;
  VESSIQ_TRY_ASSIGN(const auto status, symlink_metadata_if_exists(root));
  if (!status)
    return {};
  if (status->type == platform::FileType::Symlink)
    return fail("refusing to discard cancelled download through symlink root {}", root.string());
  if (status->type != platform::FileType::Directory)
    return fail("refusing to discard cancelled download from non-directory root {}", root.string());
  VESSIQ_TRY_ASSIGN(const auto entries, platform::list_dir(root));
  for (const auto& entry : entries) {
    if (!game_folder::is_kept_by_discard(entry.name) && entry.name != game_folder::kDownloadMarker)
      VESSIQ_TRY(remove_entry(root / entry.name));
  }
  // The marker goes last: a discard cut short leaves it, and the next start finishes the discard.
  VESSIQ_TRY(remove_entry(root / game_folder::kDownloadMarker));
  // Kept entries leave the root non-empty, and it then stays in place.
  return remove_dir_if_empty(root);
}

Result<bool> discard_interrupted(const fs::path& game_dir, const std::string& game_id) {
  // Here an unfit id or root means there is nothing to discard, so the answer is false where
  // `discard` would fail.
  if (!platform::winpath::is_plain_game_id(game_id))
    return false;
  const fs::path root = game_dir / game_id;
  VESSIQ_TRY_ASSIGN(const auto root_status, symlink_metadata_if_exists(root));
  if (!root_status || root_status->type != platform::FileType::Directory)
    return false;
  VESSIQ_TRY_ASSIGN(const auto marker, symlink_metadata_if_exists(root / game_folder::kDownloadMarker));
  if (!marker || marker->type != platform::FileType::Regular)
    return false;
  // Looked up only once the marker is known to be there: without a marker the folder is not
  // treated as a download's remains, whatever else it holds.
  VESSIQ_TRY_ASSIGN(const auto sentinel, symlink_metadata_if_exists(root / game_folder::kVersionIni));
  if (sentinel) {
    // The crash came after the commit: the download is complete.
    VESSIQ_TRY(remove_entry(root / game_folder::kDownloadMarker));
    return false;
  }
  VESSIQ_TRY(discard(game_dir, game_id));
  return true;
}

}  // namespace

rt::Task<Result<void>> preallocate_files(fs::path game_dir, std::string game_id,
                                         std::vector<db::GameFileDescription> files,
                                         std::string sentinel_path) {
  // The job may refer to the parameters because they are taken by value into the coroutine's
  // frame, which lives on while the job is awaited. The wrappers below rely on the same.
  co_return co_await rt::spawn_blocking([&] { return preallocate(game_dir, game_id, files, sentinel_path); });
}

rt::Task<Result<void>> sync_downloaded_files(fs::path game_dir, std::string game_id,
                                             std::vector<db::GameFileDescription> files,
                                             std::string sentinel_path) {
  co_return co_await rt::spawn_blocking([&] { return sync_files(game_dir, game_id, files, sentinel_path); });
}

Result<std::optional<platform::FileStatus>> symlink_metadata_if_exists(const fs::path& path) {
  auto status = platform::lstat(path);
  if (!status) {
    // Only a missing path becomes an empty optional. Any other error is passed on, so that
    // `discard` does not take a root it could not examine for one already gone.
    if (status.error().is_not_found())
      return std::optional<platform::FileStatus>();
    return fail(status.error());
  }
  return std::optional<platform::FileStatus>(*status);
}

Result<void> remove_dir_if_empty(const fs::path& path) {
  auto removed = platform::remove_dir_if_empty(path);
  // A folder that vanished before this call counts as removed; other errors reach the caller.
  if (!removed && !removed.error().is_not_found())
    return fail(removed.error());
  return {};
}

rt::Task<Result<void>> discard_download_payload(fs::path game_dir, std::string game_id) {
  co_return co_await rt::spawn_blocking([&] { return discard(game_dir, game_id); });
}

rt::Task<Result<bool>> discard_interrupted_download(fs::path game_dir, std::string game_id) {
  co_return co_await rt::spawn_blocking([&] { return discard_interrupted(game_dir, game_id); });
}

}  // namespace vessiq::peer::download
