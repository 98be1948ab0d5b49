#pragma once
#include "peer/internal.hpp"

// The one-time migration of legacy state that older launchers kept inside the game directory: the library
// index in ".vessiq", per-game ".vessiq.json" intents, first-start and installed markers. It never fails:
// every problem is logged at WARN (target "vessiq_peer::migration") and counted in the report, and the next
// step runs.
//
// Every function but `migrate_legacy_state` does blocking file work and runs on the blocking pool;
// `migrate_legacy_state` hands each game root to the pool, at most 16 at a time.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "rt/runtime.hpp"
#include "util/error.hpp"

namespace vessiq::peer::install {

namespace fs = std::filesystem;

/// What a migration step did; the field order is the summary line's.
struct MigrationReport {
  std::uint64_t games_checked = 0;
  bool library_index_migrated = false;
  std::uint64_t install_intents_migrated = 0;
  std::uint64_t setup_markers_migrated = 0;
  std::uint64_t legacy_files_deleted = 0;
  std::uint64_t unknown_quorvin_files = 0;
  std::uint64_t failures = 0;

  /// Adds every counter of `other`; the flag is set when either is.
  MigrationReport& operator+=(const MigrationReport& other);
  bool operator==(const MigrationReport&) const = default;
};

/// What became of one legacy file.
enum class LegacyFileOutcome : std::uint8_t {
  Absent,         // there was none
  LegacyRemoved,  // the new file existed already; the legacy one was removed
  Migrated,       // the new file was made from it, then it was removed
};

/// Whether the path exists, following links; not found is false, any other error is returned.
Result<bool> path_exists(const fs::path& path);
/// Removes a file (whatever its permission bits); false when there was none. A folder is an error.
Result<bool> remove_file_if_present(const fs::path& path);
/// `remove_file_if_present` as a report: one deletion, nothing, or a logged failure.
MigrationReport delete_legacy_file(const fs::path& path);

/// Moves a game root's ".vessiq.json" to its install intent in the state directory, unless an intent is
/// there already (then the legacy file is only deleted).
MigrationReport migrate_legacy_install_intent(const fs::path& state_dir, const std::string& game_id,
                                              const fs::path& game_root);

/// Moves `legacy` to `target` through `make_target`, unless `target` exists (then only `legacy` goes).
Result<LegacyFileOutcome> migrate_legacy_file(const fs::path& legacy, const fs::path& target,
                                              const std::function<Result<void>()>& make_target);
/// Writes `bytes` through the target's temporary sibling, flushed, renamed over the target.
Result<void> write_file_atomically(const fs::path& target, std::string_view bytes);
/// Creates or truncates an empty file, flushed, creating its parent folders.
Result<void> create_empty_file(const fs::path& target);

/// Copies ".vessiq/library_index.json" unchanged to "local_library/index.json" of the state directory,
/// deletes the legacy index and its temporary sibling, and removes ".vessiq" when it is empty.
MigrationReport migrate_legacy_library_index(const fs::path& game_dir, const fs::path& state_dir);

/// The game roots of `game_dir` as (game id, path): real folders, UTF-8 names, not ".vessiq"; listing order.
Result<std::vector<std::pair<std::string, fs::path>>> list_game_roots(const fs::path& game_dir);

/// Every step for one game root: the intent, ".vessiq.json.tmp", the first-start marker, the installed marker
/// and the count of unknown ".quorvin_" entries.
MigrationReport migrate_game_root(const fs::path& state_dir, const std::string& game_id,
                                  const fs::path& game_root);

/// Counts, and logs at INFO, the entries of `folder` named ".quorvin_…" that the migration does not know.
std::uint64_t scan_legacy_quorvin_files(const fs::path& folder);

/// A duration the way the summary line shows it: "1.5s", "250ms", "12.345µs", "7ns".
std::string format_elapsed(std::chrono::nanoseconds elapsed);
/// Logs the INFO summary line of a run.
void log_migration_summary(const MigrationReport& report, std::chrono::steady_clock::time_point start);

/// The whole migration of `game_dir` into `state_dir`. Never fails.
rt::Task<MigrationReport> migrate_legacy_state(fs::path game_dir, fs::path state_dir);

}  // namespace vessiq::peer::install
