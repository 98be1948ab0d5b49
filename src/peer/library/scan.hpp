#pragma once
#include "peer/internal.hpp"

// The full scan of the game directory and the single-game rescan: each loads "index.json", lets
// `scan_game_root` judge every game folder (one that cannot be read is left out with a WARN naming it),
// raises the revision by one (saturating) when anything changed, saves the index then, and returns the
// library as a `LocalLibraryScan`. Every scan holds the process-wide library scan lock from loading the index
// to building its result.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "db/game.hpp"
#include "peer/library/game_root.hpp"
#include "proto/records.hpp"
#include "rt/sync.hpp"
#include "util/error.hpp"

namespace vessiq::peer::library {

namespace fs = std::filesystem;

/// The result of a full scan or a single-game rescan.
struct LocalLibraryScan {
  db::GameDb game_db;  // one `Game` per summary, by `game_from_summary`
  std::map<std::string, proto::GameSummary> summaries;
  std::uint64_t revision = 0;  // the index revision after the scan
};

/// The process-wide library scan lock (`LIBRARY_LOCK`), created on first use and never destroyed.
rt::Mutex<std::monostate>& library_scan_lock();

/// `revision` + 1, staying at 2^64 − 1.
constexpr std::uint64_t next_revision(std::uint64_t revision) {
  return revision == UINT64_MAX ? revision : revision + 1;
}

/// The local `Game` record of a summary: version "1.0", one player, no peers, the summary's `ovk_version` as
/// both `ovk_game_version` and `local_version`, empty texts.
db::Game game_from_summary(const proto::GameSummary& summary);

/// Scans every game folder of `game_dir` against the index in `state_dir`. A missing or non-directory game
/// directory gives an empty library with revision 0 (and a WARN) without touching the index.
rt::Task<Result<LocalLibraryScan>> scan_local_library(fs::path game_dir, fs::path state_dir,
                                                      CatalogIds catalogue_ids);

/// Rescans one game folder and returns the whole index as a `LocalLibraryScan`.
rt::Task<Result<LocalLibraryScan>> rescan_local_game(fs::path game_dir, fs::path state_dir,
                                                     CatalogIds catalogue_ids, std::string game_id);

/// The work of the two scans after the lock is taken, on the calling thread (the tasks above run them on the
/// blocking pool). The caller must hold `library_scan_lock()`.
Result<LocalLibraryScan> scan_local_library_locked(const fs::path& game_dir, const fs::path& state_dir,
                                                   const CatalogIds& catalogue_ids);
Result<LocalLibraryScan> rescan_local_game_locked(const fs::path& game_dir, const fs::path& state_dir,
                                                  const CatalogIds& catalogue_ids,
                                                  const std::string& game_id);

}  // namespace vessiq::peer::library
