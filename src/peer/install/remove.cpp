/*
 * Deletes one game's folder from the game directory, but only at the end of a fixed chain of
 * checks. The chain narrows from the id as text, to the resolved game directory, to the entry of
 * that name seen without following links, to what the folder holds. The first failed check returns
 * its error before the delete is reached, while an absent folder ends the chain early as success.
 * The small helpers turn lookups into refusals, and the public entry point only moves the whole
 * chain onto a blocking thread.
 */
#include "peer/install/remove.hpp"

#include "peer/game_folder.hpp"
#include "peer/install/reserved.hpp"
#include "platform/win_path.hpp"

namespace vessiq::peer::install {
namespace {

Result<void> remove_checked(const fs::path& game_dir, const std::string& game_id) {
  if (!platform::winpath::is_plain_game_id(game_id))
    return fail("refusing to remove invalid game id {}", game_id);
  VESSIQ_TRY_ASSIGN(const fs::path dir,
                    with_context(platform::canonicalize(game_dir), "failed to canonicalize game dir {}",
                                 game_dir.string()));
  VESSIQ_TRY_ASSIGN(const auto dir_status, platform::stat(dir));
  if (dir_status.type != platform::FileType::Directory)
    return fail("game dir is not a directory: {}", dir.string());

  // The id check has to come before this join: with an absolute right-hand path, `/` drops `dir`
  // altogether.
  const fs::path root = dir / game_id;
  VESSIQ_TRY_ASSIGN(const auto root_status, symlink_metadata_opt(root));
  if (!root_status)
    return {};
  // This test must precede the canonicalize below, which would resolve a link and leave only its
  // target to look at.
  if (root_status->type == platform::FileType::Symlink)
    return fail("refusing to remove symlink game root {}", root.string());
  if (root_status->type != platform::FileType::Directory)
    return fail("refusing to remove non-directory game root {}", root.string());

  VESSIQ_TRY_ASSIGN(const fs::path canonical_root,
                    with_context(platform::canonicalize(root), "failed to canonicalize {}", root.string()));
  VESSIQ_TRY(ensure_direct_child(dir, canonical_root, game_id));

  const fs::path sentinel = canonical_root / game_folder::kVersionIni;
  VESSIQ_TRY_ASSIGN(
      const auto sentinel_status,
      with_context(platform::lstat(sentinel), "download sentinel is missing: {}", sentinel.string()));
  // The status describes the entry itself, so a link named version.ini does not count, even when
  // it leads to a regular file.
  if (sentinel_status.type != platform::FileType::Regular)
    return fail("refusing to remove game without a regular version.ini sentinel: {}",
                canonical_root.string());

  VESSIQ_TRY(refuse_if_reserved_dir_present("local install", canonical_root / kLocalDir));
  VESSIQ_TRY(refuse_if_reserved_dir_present("install staging", canonical_root / kStagingDir));
  VESSIQ_TRY(refuse_if_reserved_dir_present("install backup", canonical_root / kBackupDir));

  return with_context(platform::remove_all_nofollow(canonical_root), "failed to remove downloaded game {}",
                      canonical_root.string());
}

}  // namespace

Result<std::optional<platform::FileStatus>> symlink_metadata_opt(const fs::path& path) {
  auto status = platform::lstat(path);
  if (status)
    return std::optional<platform::FileStatus>(*status);
  // Only "not found" becomes an empty result. Other errors are passed on, so that a caller cannot
  // mistake an unreadable path for an absent one.
  if (status.error().is_not_found())
    return std::optional<platform::FileStatus>();
  return fail(std::move(status).error());
}

Result<void> refuse_if_reserved_dir_present(std::string_view label, const fs::path& path) {
  VESSIQ_TRY_ASSIGN(const auto status, symlink_metadata_opt(path));
  if (status)
    return fail("refusing to remove game root with {}: {}", label, path.string());
  return {};
}

Result<void> ensure_direct_child(const fs::path& game_dir, const fs::path& game_root,
                                 std::string_view game_id) {
  // fs::path equality compares component by component.
  const bool direct = game_root != game_dir && game_root.has_parent_path() &&
                      game_root.parent_path() == game_dir && game_root.has_filename() &&
                      game_root.filename().native() == game_id;
  // With game directory /games and id abc, /games/abc passes, /games/x/abc fails on its parent and
  // /games/abd on its name.
  if (!direct)
    return fail("refusing to remove game root outside direct game-dir child: {}", game_root.string());
  return {};
}

rt::Task<Result<void>> remove_downloaded_game_root(fs::path game_dir, std::string game_id) {
  co_return co_await rt::spawn_blocking([&] { return remove_checked(game_dir, game_id); });
}

}  // namespace vessiq::peer::install
