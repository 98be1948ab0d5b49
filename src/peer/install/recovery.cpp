#include "peer/install/recovery.hpp"

#include "log/log.hpp"
#include "peer/download/storage.hpp"
#include "peer/game_folder.hpp"
#include "peer/install/intent.hpp"
#include "peer/install/reserved.hpp"
#include "peer/install/transaction.hpp"
#include "peer/library/names.hpp"
#include "platform/fs.hpp"

namespace vessiq::peer::install {
namespace {

constexpr std::string_view kTarget = "vessiq_peer::install::transaction";

// The decision table: the actions for an unfinished transaction, given which of "local" (L), staging (S) and
// backup (B) exist. No row looks at markers, and "local" is never removed outright.
rt::Task<Result<void>> repair(const fs::path& root, InstallIntentState state) {
  const fs::path staging = root / kStagingDir;
  const fs::path backup = root / kBackupDir;
  const bool l = dir_exists(root / kLocalDir);
  const bool s = dir_exists(staging);
  const bool b = dir_exists(backup);
  switch (state) {
    case InstallIntentState::None:
      VESSIQ_CO_TRY(co_await clean_owned_reserved_dir(staging));
      co_return co_await clean_owned_reserved_dir(backup);
    case InstallIntentState::Installing:
      if (s)
        co_return co_await remove_dir_if_exists(staging);
      co_return Result<void>{};
    case InstallIntentState::Updating:
      if (!b)
        co_return Result<void>{};
      if (l) {
        // The new copy was promoted: drop what is left of the transaction.
        if (s)
          VESSIQ_CO_TRY(co_await remove_dir_if_exists(staging));
        co_return co_await remove_dir_if_exists(backup);
      }
      if (s)
        VESSIQ_CO_TRY(co_await remove_dir_if_exists(staging));
      co_return co_await restore_backup(root);
    case InstallIntentState::Uninstalling:
      if (l && !s && !b) {
        auto removed = co_await remove_local_via_backup(root);
        if (!removed)
          co_return fail(std::move(removed).error().error);
        co_return Result<void>{};
      }
      if (b && !l && !s)
        co_return co_await remove_dir_if_exists(backup);
      co_return Result<void>{};
  }
  co_return Result<void>{};
}

// A download that a crash cut short leaves payload that no "version.ini" lets the user remove; it goes as a
// cancelled download's does. A failure leaves the marker for the next start and does not stop recovery.
rt::Task<void> recover_interrupted_download(const fs::path& game_root, const std::string& game_id) {
  const auto discarded = co_await download::discard_interrupted_download(game_root.parent_path(), game_id);
  if (!discarded)
    log::warn(kTarget, "Failed to discard interrupted download in {}: {}", game_root.string(),
              discarded.error());
  else if (*discarded)
    log::info(kTarget, "Discarded the files of an interrupted download in {}", game_root.string());
}

}  // namespace

rt::Task<Result<void>> sweep_version_ini_leftovers_at_recovery(fs::path folder) {
  co_return co_await rt::spawn_blocking([&]() -> Result<void> {
    for (const auto name : {game_folder::kVersionIniTmp, game_folder::kVersionIniDiscarded}) {
      const fs::path path = folder / name;
      if (!platform::stat(path))
        continue;
      if (auto removed = platform::remove_file(path); !removed && !removed.error().is_not_found())
        return removed;
    }
    return {};
  });
}

rt::Task<Result<void>> clean_owned_reserved_dir(fs::path folder) {
  if (!platform::stat(folder))
    co_return Result<void>{};
  if (is_owned(folder))
    co_return co_await remove_dir_if_exists(folder);
  log::warn(kTarget, "Leaving markerless reserved directory untouched: {}", folder.string());
  co_return Result<void>{};
}

rt::Task<Result<void>> recover_game_root(fs::path game_root, fs::path state_dir, std::string game_id) {
  VESSIQ_CO_TRY(co_await sweep_version_ini_leftovers_at_recovery(game_root));
  co_await recover_interrupted_download(game_root, game_id);
  const InstallIntent intent = co_await read_install_intent(state_dir, game_id);
  VESSIQ_CO_TRY(co_await repair(game_root, intent.state));
  if (intent.state == InstallIntentState::None)
    co_return Result<void>{};
  InstallIntent done = InstallIntent::make(game_id, InstallIntentState::None, intent.ovk_version);
  co_return co_await write_install_intent(state_dir, game_id, std::move(done));
}

rt::Task<Result<void>> recover_install_transactions(fs::path game_dir, fs::path state_dir,
                                                    std::set<std::string> active_ids) {
  VESSIQ_CO_TRY(co_await sweep_version_ini_leftovers_at_recovery(game_dir));
  auto entries = co_await rt::spawn_blocking([&] { return platform::list_dir(game_dir); });
  if (!entries) {
    if (entries.error().is_not_found())
      co_return Result<void>{};
    co_return fail(std::move(entries).error());
  }
  for (const auto& entry : *entries) {
    // Links to folders, files, ".vessiq" (legacy state) and names that are not UTF-8 are no game roots.
    if (entry.type != platform::FileType::Directory)
      continue;
    if (!library::is_game_folder_name(entry.name))
      continue;
    if (active_ids.contains(entry.name)) {
      log::debug(kTarget, "Skipping recovery for active game root {}", entry.name);
      continue;
    }
    VESSIQ_CO_TRY(co_await recover_game_root(game_dir / entry.name, state_dir, entry.name));
  }
  co_return Result<void>{};
}

rt::Task<Result<void>> load_local_game_db(fs::path game_dir, fs::path state_dir,
                                          std::set<std::string> active_ids, LibraryScan scan) {
  VESSIQ_CO_TRY(co_await recover_install_transactions(game_dir, state_dir, std::move(active_ids)));
  co_return co_await scan();
}

}  // namespace vessiq::peer::install
