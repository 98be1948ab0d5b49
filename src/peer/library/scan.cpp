/*
 * Brings the saved index up to date with the game folders and builds the library from the outcome.
 * The two tasks take the scan lock and then run their `_locked` function on the blocking pool,
 * where the index is loaded, changed in memory and saved if anything differs. A full scan returns
 * the games it found and prunes the rest from the index; a rescan judges one folder and returns
 * everything the index holds.
 */
#include "peer/library/scan.hpp"

#include <set>

#include "log/log.hpp"
#include "peer/library/index.hpp"
#include "peer/library/names.hpp"
#include "platform/fs.hpp"

namespace vessiq::peer::library {
namespace {

constexpr std::string_view kTarget = "vessiq_peer::local_games";

// Saves the index after a change; a failure is logged and the scan goes on.
void persist(const fs::path& index_path, const LibraryIndex& index) {
  // The caller goes on with its index in memory, so the scan's result is complete even if nothing
  // reached the disk.
  if (auto saved = save_library_index_blocking(index_path, index); !saved)
    log::warn(kTarget, "Failed to persist library index {}: {}", index_path.string(), saved.error());
}

// Whether the full scan treats the game directory as present; an empty result means "scan nothing".
enum class DirState { Present, Missing, NotADirectory };

Result<DirState> game_dir_state(const fs::path& game_dir) {
  const auto status = platform::stat(game_dir);
  if (!status) {
    if (status.error().is_not_found())
      return DirState::Missing;
    // Errors other than "not found", such as a denied permission, fail the scan; reporting them as
    // missing would show an empty library for a directory that is still there.
    return fail(status.error());
  }
  return status->type == platform::FileType::Directory ? DirState::Present : DirState::NotADirectory;
}

// Scans one game folder. A folder that cannot be read is left out of the library and of the index with a
// warning, so that one unreadable game never hides the others; the next scan that can read it brings it back.
RootScan scan_or_leave_out(const fs::path& game_dir, const std::string& game_id,
                           const CatalogIds& catalogue_ids, IndexGames& index_games) {
  auto root = scan_game_root(game_dir, game_id, catalogue_ids, index_games);
  if (root)
    return std::move(*root);
  log::warn(kTarget, "Leaving game folder {} out of the library: {}", (game_dir / game_id).string(),
            root.error());
  // Counts as a change only if the index held the game: the first failed read removes the entry
  // and raises the revision, while further failures find nothing to erase and leave it as it is.
  return RootScan{std::nullopt, index_games.erase(game_id) > 0};
}

}  // namespace

rt::Mutex<std::monostate>& library_scan_lock() {
  // The language runs this initialiser once, even when several threads make the first call
  // together.
  static auto* lock = new rt::Mutex<std::monostate>();  // never destroyed: scans may run during exit
  return *lock;
}

db::Game game_from_summary(const proto::GameSummary& summary) {
  db::Game game;
  game.id = summary.id;
  game.name = summary.name;
  game.size = summary.size;
  game.downloaded = summary.downloaded;
  game.installed = summary.installed;
  game.availability = summary.availability;
  game.ovk_game_version = summary.ovk_version;
  game.local_version = summary.ovk_version;
  game.version = "1.0";
  game.max_players = 1;
  game.peer_count = 0;
  return game;
}

Result<LocalLibraryScan> scan_local_library_locked(const fs::path& game_dir, const fs::path& state_dir,
                                                   const CatalogIds& catalogue_ids) {
  const fs::path index_path = library_index_path(state_dir);
  LibraryIndex index = load_library_index_blocking(index_path);
  std::set<std::string> seen;
  LocalLibraryScan scan;
  std::vector<db::Game> games;
  bool changed = false;

  // A directory that cannot be listed ends the scan here, before the pruning below could take it
  // for one without games.
  VESSIQ_TRY_ASSIGN(const auto names, platform::list_dir_names(game_dir));
  for (const auto& name : names) {
    const auto status = platform::stat(game_dir / name);
    // An entry that cannot be queried, perhaps deleted since the listing, is passed over like a
    // plain file. Whatever this loop skips stays out of `seen` and so loses its index entry below.
    if (!status || status->type != platform::FileType::Directory)
      continue;
    if (!is_game_folder_name(name) || !is_shareable_name(name))
      continue;
    auto root = scan_or_leave_out(game_dir, name, catalogue_ids, index.games);
    changed = changed || root.changed;
    if (!root.summary)
      continue;
    seen.insert(name);
    // Must come before the next insert, which moves the summary away.
    games.push_back(game_from_summary(*root.summary));
    scan.summaries.insert_or_assign(name, std::move(*root.summary));
  }
  // The erase stands on the left of `||` so that it runs even when `changed` is already true; the
  // other way round, short-circuiting would skip the pruning. With a, b and c in the index and
  // only a and c seen, b is removed.
  changed =
      std::erase_if(index.games, [&](const auto& item) { return !seen.contains(item.first); }) > 0 || changed;
  if (changed) {
    // One step per scan, however many games differ: three changed games take revision 7 to 8.
    // Without a change the file is not written.
    index.revision = next_revision(index.revision);
    persist(index_path, index);
  }
  scan.game_db = db::GameDb::from_games(std::move(games));
  scan.revision = index.revision;
  return scan;
}

Result<LocalLibraryScan> rescan_local_game_locked(const fs::path& game_dir, const fs::path& state_dir,
                                                  const CatalogIds& catalogue_ids,
                                                  const std::string& game_id) {
  const fs::path index_path = library_index_path(state_dir);
  LibraryIndex index = load_library_index_blocking(index_path);
  // Only `changed` is read from the result. The library below is built from `index.games`, so it
  // relies on `scan_game_root` having updated that map.
  const auto root = scan_or_leave_out(game_dir, game_id, catalogue_ids, index.games);
  if (root.changed) {
    index.revision = next_revision(index.revision);
    persist(index_path, index);
  }
  LocalLibraryScan scan;
  std::vector<db::Game> games;
  games.reserve(index.games.size());
  // The other games are taken from the index without a look at the disk; their changes show after
  // their own rescan or a full scan.
  for (const auto& [id, entry] : index.games) {
    games.push_back(game_from_summary(entry.summary));
    scan.summaries.emplace(id, entry.summary);
  }
  scan.game_db = db::GameDb::from_games(std::move(games));
  scan.revision = index.revision;
  return scan;
}

rt::Task<Result<LocalLibraryScan>> scan_local_library(fs::path game_dir, fs::path state_dir,
                                                      CatalogIds catalogue_ids) {
  // Jobs are named before the co_await: g++ 12 destroys a closure temporary passed there twice.
  auto check = [&game_dir] { return game_dir_state(game_dir); };
  // Done before taking the lock, so a missing directory is answered without waiting for another
  // scan.
  const auto state = co_await rt::spawn_blocking(std::move(check));
  if (!state)
    co_return fail(state.error());
  if (*state == DirState::Missing) {
    log::warn(kTarget, "Local game directory {} missing; reporting empty game database", game_dir.string());
    // The saved index keeps its entries and revision, so a directory that comes back is compared
    // with its last known state.
    co_return LocalLibraryScan{};
  }
  if (*state == DirState::NotADirectory) {
    log::warn(kTarget, "Configured game directory {} is not a directory; reporting empty game database",
              game_dir.string());
    co_return LocalLibraryScan{};
  }
  // The directory can still vanish while this waits; listing it then fails and the scan returns an
  // error, not an empty library. Waiting suspends the coroutine and does not block its thread.
  auto guard = co_await library_scan_lock().lock();
  auto job = [&] { return scan_local_library_locked(game_dir, state_dir, catalogue_ids); };
  // `guard` and the parameters the job refers to live in this frame, so the lock is held until the
  // job's result is back.
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<Result<LocalLibraryScan>> rescan_local_game(fs::path game_dir, fs::path state_dir,
                                                     CatalogIds catalogue_ids, std::string game_id) {
  // The state of the game directory is not checked here; an error from `scan_game_root` makes
  // `scan_or_leave_out` drop this one game and the rest of the index is still returned.
  auto guard = co_await library_scan_lock().lock();
  auto job = [&] { return rescan_local_game_locked(game_dir, state_dir, catalogue_ids, game_id); };
  co_return co_await rt::spawn_blocking(std::move(job));
}

}  // namespace vessiq::peer::library
