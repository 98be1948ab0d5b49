/*
 * Moves legacy state from a game directory into the state directory and adds up what happened. The
 * library index goes first; then the game roots are listed and shared out among workers through
 * one atomic counter, and the steps for a single root run one after the other on the blocking
 * pool. Steps log their errors and return them as counts in a report, so that one failure does not
 * stop the rest. A legacy file that has a successor is deleted only once that successor exists,
 * which lets a run that was cut short be repeated.
 */
#include "peer/install/migration.hpp"

#include <atomic>
#include <memory>

#include "log/log.hpp"
#include "peer/game_folder.hpp"
#include "peer/identity.hpp"
#include "peer/install/intent.hpp"
#include "peer/library/index.hpp"
#include "peer/library/names.hpp"
#include "platform/fs.hpp"
#include "rt/race.hpp"
#include "util/utf8.hpp"

namespace vessiq::peer::install {
namespace {

constexpr std::string_view kTarget = "vessiq_peer::migration";
constexpr std::size_t kMaxRootsInFlight = 16;
constexpr std::string_view kQuorvinPrefix = ".quorvin_";
constexpr std::string_view kFirstStartMarker = ".quorvin_first_start_done";
constexpr std::string_view kInstalledMarker = game_folder::kLegacyInstalledMarker;

MigrationReport failed_once() {
  MigrationReport report;
  report.failures = 1;
  return report;
}

// Removes `folder` when it is empty; a folder with entries stays without a word.
MigrationReport remove_empty_legacy_dir(const fs::path& folder) {
  MigrationReport report;
  const auto exists = path_exists(folder);
  if (!exists) {
    log::warn(kTarget, "Failed to inspect legacy library index directory {}: {}", folder.string(),
              exists.error());
    return failed_once();
  }
  if (!*exists)
    return report;
  const auto removed = platform::remove_dir_if_empty(folder);
  if (removed) {
    // A removed folder counts as one deleted file; false means that it still has entries, which is
    // no failure.
    report.legacy_files_deleted = *removed ? 1 : 0;
  } else if (!removed.error().is_not_found()) {
    log::warn(kTarget, "Failed to remove empty legacy library index directory {}: {}", folder.string(),
              removed.error());
    report.failures = 1;
  }
  return report;
}

// One worker of `migrate_legacy_state`: takes the next root until none is left, so that at most as many roots
// are in progress as there are workers and a finished root makes room for the next at once.
rt::Task<MigrationReport> migrate_roots_worker(const std::vector<std::pair<std::string, fs::path>>& roots,
                                               std::atomic<std::size_t>& next, const fs::path& state_dir) {
  MigrationReport report;
  // fetch_add hands each index to one worker only. Each worker ends by drawing an index past the
  // end, so the bound must be tested before the index is used: 3 roots with 3 workers leave the
  // counter at 6.
  for (std::size_t i; (i = next.fetch_add(1)) < roots.size();) {
    const auto& [id, root] = roots[i];
    report += co_await rt::spawn_blocking([&] { return migrate_game_root(state_dir, id, root); });
  }
  co_return report;
}

}  // namespace

MigrationReport& MigrationReport::operator+=(const MigrationReport& other) {
  games_checked += other.games_checked;
  library_index_migrated = library_index_migrated || other.library_index_migrated;
  install_intents_migrated += other.install_intents_migrated;
  setup_markers_migrated += other.setup_markers_migrated;
  legacy_files_deleted += other.legacy_files_deleted;
  unknown_quorvin_files += other.unknown_quorvin_files;
  failures += other.failures;
  return *this;
}

Result<bool> path_exists(const fs::path& path) {
  const auto status = platform::stat(path);
  if (status)
    return true;
  if (status.error().is_not_found())
    return false;
  // Passed on and not read as absence: a target that exists but cannot be inspected would
  // otherwise be replaced by the legacy state.
  return fail(status.error());
}

Result<bool> remove_file_if_present(const fs::path& path) {
  VESSIQ_TRY_ASSIGN(const bool exists, path_exists(path));
  if (!exists)
    return false;
  // unlink ignores the file's own permission bits, so a read-only legacy file goes like any other.
  const auto removed = platform::remove_file(path);
  if (removed)
    return true;
  // The file went away between the check and the removal, which is the same to the caller as one
  // that was never there.
  if (removed.error().is_not_found())
    return false;
  return fail(removed.error());
}

MigrationReport delete_legacy_file(const fs::path& path) {
  MigrationReport report;
  const auto removed = remove_file_if_present(path);
  if (!removed) {
    log::warn(kTarget, "Failed to delete legacy file {}: {}", path.string(), removed.error());
    return failed_once();
  }
  report.legacy_files_deleted = *removed ? 1 : 0;
  return report;
}

MigrationReport migrate_legacy_install_intent(const fs::path& state_dir, const std::string& game_id,
                                              const fs::path& game_root) {
  const fs::path legacy = game_root / game_folder::kLegacyStateFile;
  const fs::path target = install_intent_path(state_dir, game_id);
  MigrationReport report;

  const auto legacy_exists = path_exists(legacy);
  if (!legacy_exists) {
    log::warn(kTarget, "Failed to inspect legacy install intent {}: {}", legacy.string(),
              legacy_exists.error());
    return failed_once();
  }
  if (!*legacy_exists)
    return report;
  const auto target_exists = path_exists(target);
  if (!target_exists) {
    log::warn(kTarget, "Failed to inspect app-state install intent {}: {}", target.string(),
              target_exists.error());
    return failed_once();
  }
  // This also finishes a run that stopped between the write and the deletion below: the next run
  // finds the target and only has to delete the legacy file, without reading it.
  if (*target_exists)
    return delete_legacy_file(legacy);

  const auto text = platform::read_utf8_file(legacy);
  if (!text) {
    log::warn(kTarget, "Failed to read legacy install intent {}: {}", legacy.string(), text.error());
    return failed_once();
  }
  const auto intent = parse_install_intent(*text);
  if (!intent) {
    log::warn(kTarget, "Leaving corrupt legacy install intent {} in place: {}", legacy.string(),
              intent.error().text());
    return failed_once();
  }
  // Once migrated, such a record would be ignored by read_install_intent for this game, so the
  // legacy file is kept and each run counts it as a failure again.
  if (intent->schema_version != 1 || intent->id != game_id) {
    log::warn(kTarget, "Leaving legacy install intent {} in place because it belongs to id {} schema {}",
              legacy.string(), intent->id, intent->schema_version);
    return failed_once();
  }
  // The record is encoded anew and not copied: unknown keys are lost, a missing version becomes
  // null, and recorded_at keeps its legacy value.
  if (const auto written = write_install_intent_blocking(state_dir, game_id, *intent); !written) {
    log::warn(kTarget, "Failed to write migrated install intent {}: {}", target.string(), written.error());
    return failed_once();
  }
  report.install_intents_migrated = 1;
  // The intent is in place by now, so a failed deletion does not take the migration back: the
  // report then has install_intents_migrated = 1 and failures = 1.
  report += delete_legacy_file(legacy);
  return report;
}

Result<LegacyFileOutcome> migrate_legacy_file(const fs::path& legacy, const fs::path& target,
                                              const std::function<Result<void>()>& make_target) {
  VESSIQ_TRY_ASSIGN(const bool legacy_exists, path_exists(legacy));
  if (!legacy_exists)
    return LegacyFileOutcome::Absent;
  VESSIQ_TRY_ASSIGN(const bool target_exists, path_exists(target));
  if (target_exists) {
    // The state directory's file wins; neither is read.
    VESSIQ_TRY(remove_file_if_present(legacy));
    return LegacyFileOutcome::LegacyRemoved;
  }
  // Must come before the removal: when the target cannot be made, the error returns here and the
  // legacy file stays for another run.
  VESSIQ_TRY(make_target());
  // An error here fails the whole call although the target now stands; the next run finds that
  // target and ends as LegacyRemoved.
  VESSIQ_TRY(remove_file_if_present(legacy));
  return LegacyFileOutcome::Migrated;
}

Result<void> write_file_atomically(const fs::path& target, std::string_view bytes) {
  // A bare file name has no parent, and there is then no folder to create.
  if (target.has_parent_path())
    VESSIQ_TRY(platform::create_dir_all(target.parent_path()));
  return platform::write_atomic(target, bytes);
}

Result<void> create_empty_file(const fs::path& target) {
  if (target.has_parent_path())
    VESSIQ_TRY(platform::create_dir_all(target.parent_path()));
  VESSIQ_TRY_ASSIGN(auto file, platform::File::create(target));
  // Flushed before migrate_legacy_file removes the marker this file replaces, so that a crash in
  // between does not lose both.
  return file.sync();
}

MigrationReport migrate_legacy_library_index(const fs::path& game_dir, const fs::path& state_dir) {
  const fs::path legacy_dir = game_dir / game_folder::kLegacyStateDir;
  const fs::path legacy = legacy_dir / "library_index.json";
  const fs::path target = library::library_index_path(state_dir);
  MigrationReport report;

  const auto outcome = migrate_legacy_file(legacy, target, [&]() -> Result<void> {
    // The text is copied as it is, without parsing, so a damaged index is moved like any other. It
    // is read only after migrate_legacy_file has found the legacy file present and the target
    // absent.
    VESSIQ_TRY_ASSIGN(const std::string bytes, platform::read_file(legacy));
    return write_file_atomically(target, bytes);
  });
  if (!outcome) {
    log::warn(kTarget, "Failed to migrate legacy library index {} to {}: {}", legacy.string(),
              target.string(), outcome.error());
    report.failures += 1;
  } else if (*outcome == LegacyFileOutcome::LegacyRemoved) {
    report.legacy_files_deleted += 1;
  } else if (*outcome == LegacyFileOutcome::Migrated) {
    report.library_index_migrated = true;
    report.legacy_files_deleted += 1;
  }
  // Runs whatever the outcome above was, since the temporary sibling is never a source for the
  // migration.
  report += delete_legacy_file(platform::temp_path_for(legacy));
  // Comes last because the folder goes only when it is empty; an index that failed to migrate
  // keeps it in place.
  report += remove_empty_legacy_dir(legacy_dir);
  return report;
}

Result<std::vector<std::pair<std::string, fs::path>>> list_game_roots(const fs::path& game_dir) {
  VESSIQ_TRY_ASSIGN(auto entries, platform::list_dir(game_dir));
  std::vector<std::pair<std::string, fs::path>> roots;
  for (auto& entry : entries) {
    // The entry's own type decides, so a link to a folder is not taken for a game root.
    if (entry.type != platform::FileType::Directory)
      continue;
    if (!library::is_game_folder_name(entry.name))
      continue;
    // Built first, as the next line moves the name out of the entry.
    fs::path root = game_dir / entry.name;
    roots.emplace_back(std::move(entry.name), std::move(root));
  }
  return roots;
}

MigrationReport migrate_game_root(const fs::path& state_dir, const std::string& game_id,
                                  const fs::path& game_root) {
  MigrationReport report;
  report.games_checked = 1;
  report += migrate_legacy_install_intent(state_dir, game_id, game_root);
  // Deleted without being read, because a temporary sibling may hold a half-written intent.
  report += delete_legacy_file(platform::temp_path_for(game_root / game_folder::kLegacyStateFile));

  const fs::path marker = game_root / game_folder::kLocalDir / kFirstStartMarker;
  const fs::path setup_done = setup_done_path(state_dir, game_id);
  // Only the marker's existence is carried over: the new file is empty whatever the old one holds.
  const auto outcome = migrate_legacy_file(marker, setup_done, [&] { return create_empty_file(setup_done); });
  if (!outcome) {
    log::warn(kTarget, "Failed to migrate legacy setup marker {} to {}: {}", marker.string(),
              setup_done.string(), outcome.error());
    report.failures += 1;
  } else if (*outcome == LegacyFileOutcome::LegacyRemoved) {
    report.legacy_files_deleted += 1;
  } else if (*outcome == LegacyFileOutcome::Migrated) {
    // A migrated marker counts twice, once as migrated and once as a deleted legacy file.
    report.setup_markers_migrated += 1;
    report.legacy_files_deleted += 1;
  }

  report += delete_legacy_file(game_root / kInstalledMarker);
  report.unknown_quorvin_files += scan_legacy_quorvin_files(game_root);
  report.unknown_quorvin_files += scan_legacy_quorvin_files(game_root / game_folder::kLocalDir);
  return report;
}

std::uint64_t scan_legacy_quorvin_files(const fs::path& folder) {
  const auto names = platform::list_dir_names(folder);
  if (!names) {
    // A missing folder is ordinary, as a game root need not have its local folder yet.
    if (!names.error().is_not_found())
      log::warn(kTarget, "Failed to inspect {} for legacy .quorvin files: {}", folder.string(),
                names.error());
    return 0;
  }
  std::uint64_t count = 0;
  for (const std::string_view name : *names) {
    if (!utf8::is_valid(name) || !name.starts_with(kQuorvinPrefix))
      continue;
    // Both known names are skipped in either folder, so a marker whose deletion failed counts as a
    // failure and not as an unknown file too.
    if (name == kFirstStartMarker || name == kInstalledMarker)
      continue;
    log::info(kTarget, "Leaving unknown legacy .quorvin file in place: {}", (folder / name).string());
    ++count;
  }
  return count;
}

std::string format_elapsed(std::chrono::nanoseconds elapsed) {
  // A negative duration is held at 0, since the cast to unsigned would make it a huge one.
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
  struct Unit {
    std::uint64_t nanos;
    int digits;
    std::string_view suffix;
  };
  // Ordered from the largest unit down, as the loop takes the first that fits; `digits` is the
  // number of decimal places that `nanos` spans.
  static constexpr Unit kUnits[] = {
      {1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}, {1, 0, "ns"}};
  for (const auto& unit : kUnits) {
    // The last unit is taken whatever the value, which is how 0 comes out as "0ns".
    if (ns < unit.nanos && unit.nanos != 1)
      continue;
    std::string out = std::to_string(ns / unit.nanos);
    if (const auto fraction = ns % unit.nanos; fraction != 0) {
      // The padding keeps the zeros after the point: 1,050,000,000 ns leaves 50,000,000, padded to
      // "050000000" and trimmed to "05", which gives "1.05s" and not "1.5s". The fraction is not 0
      // here, so the trim always finds a digit to stop at.
      std::string digits = fmt::format("{:0{}}", fraction, unit.digits);
      digits.erase(digits.find_last_not_of('0') + 1);
      out += '.';
      out += digits;
    }
    out += unit.suffix;
    return out;
  }
  return "0ns";
}

void log_migration_summary(const MigrationReport& report, std::chrono::steady_clock::time_point start) {
  log::info(kTarget,
            "Legacy state migration finished in {}: games_checked={}, library_index_migrated={}, "
            "install_intents_migrated={}, setup_markers_migrated={}, legacy_files_deleted={}, "
            "unknown_quorvin_files={}, failures={}",
            format_elapsed(std::chrono::steady_clock::now() - start), report.games_checked,
            report.library_index_migrated, report.install_intents_migrated, report.setup_markers_migrated,
            report.legacy_files_deleted, report.unknown_quorvin_files, report.failures);
}

rt::Task<MigrationReport> migrate_legacy_state(fs::path game_dir, fs::path state_dir) {
  const auto start = std::chrono::steady_clock::now();
  MigrationReport report =
      co_await rt::spawn_blocking([&] { return migrate_legacy_library_index(game_dir, state_dir); });
  auto roots = co_await rt::spawn_blocking([&] { return list_game_roots(game_dir); });
  if (!roots) {
    // Without a game directory there is nothing to migrate, so this is neither logged nor counted.
    if (!roots.error().is_not_found()) {
      log::warn(kTarget, "Failed to enumerate game roots for legacy state migration in {}: {}",
                game_dir.string(), roots.error());
      report.failures += 1;
    }
  } else {
    // The workers hold references to this counter and to the list of roots, so both must outlive
    // the join below.
    std::atomic<std::size_t> next{0};
    std::vector<rt::Task<MigrationReport>> workers;
    // 40 roots get 16 workers, 3 roots get 3, and an empty list gets none.
    for (std::size_t i = 0; i < std::min(kMaxRootsInFlight, roots->size()); ++i)
      workers.push_back(migrate_roots_worker(*roots, next, state_dir));
    // The reports are added up here, after the join, so the workers share no report and need no
    // lock for it.
    for (const auto& worker_report : co_await rt::join_all(std::move(workers)))
      report += worker_report;
  }
  log_migration_summary(report, start);
  co_return report;
}

}  // namespace vessiq::peer::install
