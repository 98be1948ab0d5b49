#pragma once
#include "peer/internal.hpp"

// Recovery of interrupted transactions while the local game database loads: every idle game root is repaired
// from its intent and the reserved folders it holds, and rid of a download a crash cut short, before the
// library is scanned.

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "rt/runtime.hpp"
#include "util/error.hpp"

namespace vessiq::peer::install {

namespace fs = std::filesystem;

/// Removes ".version.ini.tmp" and then ".version.ini.discarded" directly inside `folder` when they exist
/// (following links). A failed removal ends the sweep with its error.
rt::Task<Result<void>> sweep_version_ini_leftovers_at_recovery(fs::path folder);

/// Removes the reserved folder when it carries its marker; a markerless one is left with a warning. A folder
/// that cannot be examined is no failure.
rt::Task<Result<void>> clean_owned_reserved_dir(fs::path folder);

/// Finishes or rolls back the transaction that the intent of game `game_id` records, by the decision table,
/// and then records None. Under a None (or unusable) intent only owned reserved folders are cleaned. A
/// download that a crash cut short is discarded first (`discard_interrupted_download`).
rt::Task<Result<void>> recover_game_root(fs::path game_root, fs::path state_dir, std::string game_id);

/// Recovers every game root of `game_dir` except those in `active_ids`, in listing order; the first error
/// ends the recovery. A missing game directory is no failure.
rt::Task<Result<void>> recover_install_transactions(fs::path game_dir, fs::path state_dir,
                                                    std::set<std::string> active_ids);

/// The library scan that follows recovery (the local library's full rescan, publication included).
using LibraryScan = std::function<rt::Task<Result<void>>()>;

/// Loads the local game database: recovery over `game_dir`, then `scan`. A failed recovery is returned and
/// the scan does not run. `game_dir` and `active_ids` are the caller's copies, taken once.
rt::Task<Result<void>> load_local_game_db(fs::path game_dir, fs::path state_dir,
                                          std::set<std::string> active_ids, LibraryScan scan);

}  // namespace vessiq::peer::install
