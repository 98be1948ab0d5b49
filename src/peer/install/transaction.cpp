/*
 * Installs, updates and uninstalls a game by renaming whole folders inside its root, so that a
 * finished copy appears as "local" in one step. Each transaction reads the version, records its
 * intent, runs its steps, undoes them on failure and records None afterwards. The step functions
 * only report an error; the transaction that called them decides on clean-up, guided by the marker
 * on disk and by whether "local" was already moved. When a rollback itself fails, the transaction
 * returns without recording None, so the intent stays behind for recovery.
 */
#include "peer/install/transaction.hpp"

#include <algorithm>
#include <vector>

#include "db/version_ini.hpp"
#include "log/log.hpp"
#include "peer/install/intent.hpp"
#include "peer/install/reserved.hpp"
#include "peer/library/game_root.hpp"
#include "platform/fs.hpp"

namespace vessiq::peer::install {
namespace {

constexpr std::string_view kTarget = "vessiq_peer::install::transaction";

// A rename inside the game root, flushed before the transaction goes on: the intent written next must never
// reach the disk before the folders it describes.
rt::Task<Result<void>> rename_in_pool(const fs::path& from, const fs::path& to) {
  // Both parameters are references, and the lambda refers to them in turn. Callers pass
  // temporaries such as `game_root / kLocalDir`, which live only to the end of the awaiting
  // expression, so await this task where it is created and do not store it.
  co_return co_await rt::spawn_blocking([&] { return platform::rename_and_sync(from, to); });
}

// Extracts into the staging folder this transaction has just prepared. An archive entry named as the marker
// replaces it, and one that fails to extract is deleted with it: a failed extraction puts the marker back, so
// that the clean-up still removes the partial output.
rt::Task<Result<void>> extract_into_staging(const fs::path& game_root, const fs::path& staging,
                                            std::shared_ptr<Unpacker> unpacker) {
  auto extracted = co_await extract_ovk_archives(game_root, staging, std::move(unpacker));
  // The extraction error is what the caller gets in the end; a failure to write the marker again
  // is only logged and does not replace it.
  if (!extracted && !is_owned(staging)) {
    if (auto marked = co_await write_owned_marker(staging); !marked)
      log::warn(kTarget, "Failed to mark install staging {} again: {}", staging.string(), marked.error());
  }
  co_return extracted;
}

rt::Task<Result<void>> install_steps(const std::string& game_id, const fs::path& game_root,
                                     std::shared_ptr<Unpacker> unpacker,
                                     std::optional<std::string> player_name,
                                     std::optional<std::string> language) {
  const fs::path staging = game_root / kStagingDir;
  if (dir_exists(game_root / kLocalDir))
    co_return fail("game {} is already installed", game_id);
  VESSIQ_CO_TRY(co_await prepare_reserved_dir(staging));
  VESSIQ_CO_TRY(co_await extract_into_staging(game_root, staging, std::move(unpacker)));
  // Settings come after extraction because they overwrite files that the archives brought, and
  // before the rename so that "local" never appears without them.
  VESSIQ_CO_TRY(co_await write_settings_files(staging, "account_name.txt", std::move(player_name)));
  VESSIQ_CO_TRY(co_await write_settings_files(staging, "language.txt", std::move(language)));
  co_return with_context(co_await rename_in_pool(staging, game_root / kLocalDir),
                         "failed to promote install for {}", game_id);
}

// `local_moved` is set once "local" has been renamed to the backup, so that the rollback knows what to undo.
rt::Task<Result<void>> update_steps(const std::string& game_id, const fs::path& game_root,
                                    std::shared_ptr<Unpacker> unpacker,
                                    std::optional<std::string> player_name,
                                    std::optional<std::string> language, bool& local_moved) {
  const fs::path local = game_root / kLocalDir;
  const fs::path staging = game_root / kStagingDir;
  const fs::path backup = game_root / kBackupDir;
  if (!dir_exists(local))
    co_return fail("game {} is not installed", game_id);
  // The slot is freed while "local" is still in place, so a refused backup folder ends the update
  // with the installed copy untouched.
  VESSIQ_CO_TRY(co_await ensure_backup_slot(backup));
  VESSIQ_CO_TRY(with_context(co_await rename_in_pool(local, backup),
                             "failed to move existing install for {} to backup", game_id));
  // Set ahead of the marker write, because from here on every failure, that write's included, has
  // to bring the old copy back.
  local_moved = true;
  // Without a marker, `ensure_backup_slot` would refuse this folder in a later update or
  // uninstall.
  VESSIQ_CO_TRY(co_await write_owned_marker(backup));
  // Until the last rename below there is no "local" at all; the old copy exists only as the
  // backup.
  VESSIQ_CO_TRY(co_await prepare_reserved_dir(staging));
  VESSIQ_CO_TRY(co_await extract_into_staging(game_root, staging, std::move(unpacker)));
  VESSIQ_CO_TRY(co_await write_settings_files(staging, "account_name.txt", std::move(player_name)));
  VESSIQ_CO_TRY(co_await write_settings_files(staging, "language.txt", std::move(language)));
  co_return with_context(co_await rename_in_pool(staging, local), "failed to promote update for {}", game_id);
}

rt::Task<Result<void>> write_state(const fs::path& state_dir, const std::string& game_id,
                                   InstallIntentState state, const std::optional<std::string>& ovk_version) {
  // Named first: g++ 12 destroys an aggregate prvalue passed to a coroutine inside `co_await` twice.
  InstallIntent intent = InstallIntent::make(game_id, state, ovk_version);
  co_return co_await write_install_intent(state_dir, game_id, std::move(intent));
}

}  // namespace

bool is_archive_name(std::string_view name) {
  // For "data.ovk" the last dot is at 4 and the rest is "ovk", so it matches. ".ovk" fails because
  // its dot is at 0, "a.ovk.bak" because only "bak" is compared, and "a.OVK" because of its case.
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "ovk";
}

std::optional<std::string> read_installed_version(const fs::path& game_root) {
  if (!library::is_game_downloaded(game_root))
    return std::nullopt;
  auto version = db::read_version_ini(game_root);
  if (!version) {
    log::warn(kTarget, "Failed to read version.ini in {}: {}", game_root.string(), version.error());
    return std::nullopt;
  }
  return *version;
}

rt::Task<Result<void>> extract_ovk_archives(fs::path game_root, fs::path staging,
                                            std::shared_ptr<Unpacker> unpacker) {
  auto list = [&]() -> Result<std::vector<std::string>> {
    VESSIQ_TRY_ASSIGN(auto entries, platform::list_dir(game_root));
    std::vector<std::string> names;
    for (auto& entry : entries)
      if (entry.type == platform::FileType::Regular && is_archive_name(entry.name))
        names.push_back(entry.name);
    // std::string compares as unsigned bytes: "A.ovk" < "a.ovk" < "b.ovk".
    std::sort(names.begin(), names.end());
    return names;
  };
  // The list is complete before the first archive is unpacked, so the loop below works on a fixed
  // set of names.
  VESSIQ_CO_TRY_ASSIGN(const auto archives, co_await rt::spawn_blocking(list));
  if (archives.empty())
    co_return fail("no .ovk archives found in {}", game_root.string());
  // The first error stops the loop. What earlier archives have written stays in staging, and
  // removing it is left to the calling transaction.
  for (const auto& name : archives)
    VESSIQ_CO_TRY(co_await unpacker->unpack(game_root / name, staging));
  co_return Result<void>{};
}

Result<std::optional<fs::path>> find_file_named(const fs::path& start, std::string_view name) {
  std::vector<fs::path> stack{start};
  while (!stack.empty()) {
    // Taken out before `pop_back`, which destroys the element.
    const fs::path folder = std::move(stack.back());
    stack.pop_back();
    // A folder that cannot be listed ends the whole search with its error, even if a later folder
    // holds a match.
    VESSIQ_TRY_ASSIGN(const auto entries, platform::list_dir(folder));
    std::vector<std::string> subfolders;
    for (const auto& entry : entries) {
      if (entry.type == platform::FileType::Regular && entry.name == name)
        return folder / entry.name;
      if (entry.type == platform::FileType::Directory)
        subfolders.push_back(entry.name);
    }
    // Pushed largest first, so the smallest name is visited next.
    std::sort(subfolders.rbegin(), subfolders.rend());
    // With sub-folders "a" and "b", "b" is pushed first and "a" is popped next. The sub-folders of
    // "a" then land above "b", so the whole tree of "a" is searched before "b".
    for (const auto& sub : subfolders)
      stack.push_back(folder / sub);
  }
  return std::optional<fs::path>();
}

rt::Task<Result<void>> write_settings_files(fs::path staging, std::string name,
                                            std::optional<std::string> text) {
  // An empty text is not an absent one: it passes this test, and a matching file is still
  // overwritten.
  if (!text)
    co_return Result<void>{};
  co_return co_await rt::spawn_blocking([&]() -> Result<void> {
    VESSIQ_TRY_ASSIGN(const auto found, find_file_named(staging, name));
    // A game that ships no such file is left as it is, and that counts as success.
    if (!found)
      return {};
    auto write = [&]() -> Result<void> {
      VESSIQ_TRY_ASSIGN(auto file, platform::File::create(*found));
      return file.write_all(*text);
    };
    return with_context(write(), "failed to write {}", found->string());
  });
}

rt::Task<Result<void>> install_transaction(fs::path state_dir, std::string game_id, fs::path game_root,
                                           std::shared_ptr<Unpacker> unpacker,
                                           std::optional<std::string> player_name,
                                           std::optional<std::string> language) {
  const auto ovk_version = read_installed_version(game_root);
  // If the intent cannot be recorded, the transaction ends here with the game root still
  // untouched.
  VESSIQ_CO_TRY(co_await write_state(state_dir, game_id, InstallIntentState::Installing, ovk_version));
  auto result = co_await install_steps(game_id, game_root, std::move(unpacker), std::move(player_name),
                                       std::move(language));
  if (!result) {
    const fs::path staging = game_root / kStagingDir;
    // The steps may have failed precisely because a markerless folder was in the way; that one is
    // not the launcher's and stays.
    if (is_owned(staging)) {
      if (auto removed = co_await remove_dir_if_exists(staging); !removed)
        log::warn(kTarget, "Failed to clean install staging {}: {}", staging.string(), removed.error());
    }
  }
  // None is recorded even when the steps failed or the clean-up was only logged. If this write
  // fails, its error is returned instead of the steps' result.
  VESSIQ_CO_TRY(co_await write_state(state_dir, game_id, InstallIntentState::None, ovk_version));
  co_return result;
}

rt::Task<Result<void>> update_transaction(fs::path state_dir, std::string game_id, fs::path game_root,
                                          std::shared_ptr<Unpacker> unpacker,
                                          std::optional<std::string> player_name,
                                          std::optional<std::string> language) {
  const auto ovk_version = read_installed_version(game_root);
  VESSIQ_CO_TRY(co_await write_state(state_dir, game_id, InstallIntentState::Updating, ovk_version));
  bool local_moved = false;
  auto result = co_await update_steps(game_id, game_root, std::move(unpacker), std::move(player_name),
                                      std::move(language), local_moved);
  if (result) {
    // None is written before the backup is deleted. A process that ends during the deletion then
    // leaves a finished update and a spare folder, rather than an open Updating intent with half a
    // backup.
    VESSIQ_CO_TRY(co_await write_state(state_dir, game_id, InstallIntentState::None, ovk_version));
    const fs::path backup = game_root / kBackupDir;
    if (auto removed = co_await remove_dir_if_exists(backup); !removed)
      log::warn(kTarget, "Failed to clean install backup {}: {}", backup.string(), removed.error());
    co_return Result<void>{};
  }
  // Returning here skips the None below, so the root keeps its Updating intent. The message
  // carries both the step's error and the rollback's.
  if (auto rolled_back = co_await rollback_update(game_root, local_moved); !rolled_back)
    co_return fail(
        result.error().context(fmt::format("rollback also failed: {}", rolled_back.error().chain())));
  VESSIQ_CO_TRY(co_await write_state(state_dir, game_id, InstallIntentState::None, ovk_version));
  co_return result;
}

rt::Task<Result<void>> rollback_update(fs::path game_root, bool local_moved) {
  const fs::path staging = game_root / kStagingDir;
  if (is_owned(staging))
    VESSIQ_CO_TRY(co_await remove_dir_if_exists(staging));
  // The flag is false when the steps failed before the rename, for example on a markerless backup.
  // A backup folder found then does not come from this update and must not replace "local".
  if (local_moved)
    VESSIQ_CO_TRY(co_await restore_backup(game_root));
  co_return Result<void>{};
}

rt::Task<tl::expected<void, RemoveLocalError>> remove_local_via_backup(fs::path game_root) {
  using Out = tl::expected<void, RemoveLocalError>;
  const fs::path local = game_root / kLocalDir;
  const fs::path backup = game_root / kBackupDir;
  if (!dir_exists(local))
    co_return Out{};
  // Failures up to and including the rename carry false: the installed copy is still in its place
  // and the caller has nothing to restore.
  if (auto slot = co_await ensure_backup_slot(backup); !slot)
    co_return tl::unexpected(RemoveLocalError{std::move(slot).error(), false});
  if (auto moved = co_await rename_in_pool(local, backup); !moved)
    co_return tl::unexpected(RemoveLocalError{std::move(moved).error(), false});
  // From here on failures carry true, because the copy now sits in the backup and the caller has
  // to move it back.
  if (auto marked = co_await write_owned_marker(backup); !marked)
    co_return tl::unexpected(RemoveLocalError{std::move(marked).error(), true});
  // Unlike `remove_dir_if_exists`, a backup that vanished since the rename is an error here.
  auto removed = co_await rt::spawn_blocking([&]() -> Result<void> {
    VESSIQ_TRY(platform::lstat(backup));
    return platform::remove_all_nofollow(backup);
  });
  if (!removed)
    co_return tl::unexpected(RemoveLocalError{std::move(removed).error(), true});
  co_return Out{};
}

rt::Task<Result<void>> uninstall_transaction(fs::path state_dir, std::string game_id, fs::path game_root) {
  const auto ovk_version = read_installed_version(game_root);
  VESSIQ_CO_TRY(co_await write_state(state_dir, game_id, InstallIntentState::Uninstalling, ovk_version));
  auto removed = co_await remove_local_via_backup(game_root);
  // Without a move there is nothing to undo, and restoring would put whatever backup folder is
  // there over an intact "local".
  if (!removed && removed.error().local_moved) {
    if (auto restored = co_await restore_backup(game_root); !restored)
      co_return fail(
          removed.error().error.context(fmt::format("rollback also failed: {}", restored.error().chain())));
  }
  // Reached after success and also after a failure that left or put "local" back in place, so the
  // intent is closed before the removal error is returned.
  VESSIQ_CO_TRY(co_await write_state(state_dir, game_id, InstallIntentState::None, ovk_version));
  if (!removed)
    co_return fail(std::move(removed).error().error);
  co_return Result<void>{};
}

}  // namespace vessiq::peer::install
