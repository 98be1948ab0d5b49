/*
 * Runs the migration of legacy state on prepared folders and checks the report it returns, the
 * files it leaves and the lines it logs. The legacy items lie inside the game directory, and their
 * replacements go to the separate state directory. Most cases sit in one table whose rows are run
 * twice, because a repeated run has to be harmless. The later tests cover the log summary, time
 * formatting, adding up reports and recovery from refused file operations. An item that cannot be
 * moved or deleted is counted as a failure and stays where it is for the next run.
 */
#include "peer/install/migration.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <regex>

#include "peer/install/recovery.hpp"
#include "support/file_ops.hpp"
#include "support/install_test_support.hpp"

namespace vessiq::install_test {
namespace {

using install::MigrationReport;

// The values are positional: games checked, index migrated, intents migrated, setup markers
// migrated, files deleted, unknown entries, failures. A change to the field order of
// MigrationReport must be repeated here, as the neighbouring integers would swap without a compile
// error.
MigrationReport report_of(std::uint64_t games, bool index, std::uint64_t intents, std::uint64_t markers,
                          std::uint64_t deleted, std::uint64_t unknown, std::uint64_t failures) {
  return {games, index, intents, markers, deleted, unknown, failures};
}

// Opening the stream creates the file even when the content is empty, which is how the empty
// markers are made.
void put(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// `extra` lands straight after the state value, so it has to begin with a comma. Doubled braces
// are fmt's escape for literal ones. The id is inserted without JSON escaping, so pass plain names
// only.
std::string intent_text(const std::string& id, int schema, const char* state, const char* extra = "") {
  return fmt::format(R"({{"schema_version": {}, "id": "{}", "recorded_at": 1234, "state": "{}"{}}})", schema,
                     id, state, extra);
}

class MigrationTest : public InstallTest {
 public:
  // Both folders are parameters so that table rows can work outside the fixture's own pair.
  MigrationReport migrate(const fs::path& games, const fs::path& state) {
    return run(install::migrate_legacy_state(games, state));
  }
};

// Every case works in its own pair of folders; `check` looks at the outcome after the first run. A second run
// must change nothing and report the same entries that stay in place.
TEST_F(MigrationTest, EdgeCases) {
  // `first` is the exact report of the first run; the report expected from the second run is
  // derived from it.
  struct Case {
    const char* name;
    std::function<void(const fs::path& games, const fs::path& state)> setup;
    MigrationReport first;
    const char* warning;  // fragment of the one expected WARN, empty for none
    std::function<void(const fs::path& games, const fs::path& state)> check;
  };
  // For rows where the report, the warning and the unchanged second run already say enough.
  const auto nothing = [](const fs::path&, const fs::path&) {};
  const auto index_json = [](const fs::path& state) { return state / "local_library" / "index.json"; };
  const auto setup_done = [](const fs::path& state, const char* id) {
    return state / "games" / id / "setup_done";
  };
  // Some setup and check lambdas hold references to the path helpers above, so the table must not
  // outlive this scope.
  const std::vector<Case> cases = {
      {"missing game directory", [](const fs::path& games, const fs::path&) { fs::remove_all(games); },
       report_of(0, false, 0, 0, 0, 0, 0), "", nothing},
      {"both library indexes",
       [&](const fs::path& games, const fs::path& state) {
         // The current index wins and the legacy one is dropped without being copied. The two
         // deletions are the index file and the `.vessiq` folder, which is empty by then.
         put(games / ".vessiq" / "library_index.json", "legacy");
         put(index_json(state), "current");
       },
       report_of(0, false, 0, 0, 2, 0, 0), "",
       [&](const fs::path& games, const fs::path& state) {
         EXPECT_FALSE(fs::exists(games / ".vessiq"));
         EXPECT_EQ(testing::read_text(index_json(state)), "current");
       }},
      {"only the legacy index",
       [](const fs::path& games, const fs::path&) {
         // The line break inside the object shows that the index is carried over byte for byte and
         // not parsed and printed anew.
         put(games / ".vessiq" / "library_index.json", "{\"x\":\n1}");
       },
       report_of(0, true, 0, 0, 2, 0, 0), "",
       [&](const fs::path& games, const fs::path& state) {
         EXPECT_FALSE(fs::exists(games / ".vessiq"));
         EXPECT_EQ(testing::read_text(index_json(state)), "{\"x\":\n1}");
         EXPECT_FALSE(fs::exists(index_json(state).string() + ".tmp"));
       }},
      {"legacy folder with another entry",
       [](const fs::path& games, const fs::path&) {
         // The foreign entry keeps the folder from being empty, so only the index file counts as
         // deleted: 1 instead of 2.
         put(games / ".vessiq" / "library_index.json", "i");
         put(games / ".vessiq" / "other", "o");
       },
       report_of(0, true, 0, 0, 1, 0, 0), "",
       [](const fs::path& games, const fs::path&) { EXPECT_TRUE(fs::exists(games / ".vessiq" / "other")); }},
      {"legacy folder with only the temp sibling",
       [](const fs::path& games, const fs::path&) { put(games / ".vessiq" / "library_index.json.tmp", "t"); },
       report_of(0, false, 0, 0, 2, 0, 0), "",
       [](const fs::path& games, const fs::path&) { EXPECT_FALSE(fs::exists(games / ".vessiq")); }},
      {"first-start marker with setup_done",
       [&](const fs::path& games, const fs::path& state) {
         // An existing setup_done is left alone, so no marker counts as migrated, yet the legacy
         // marker is still removed.
         put(games / "g" / "local" / ".quorvin_first_start_done", "old");
         put(setup_done(state, "g"), "keep");
       },
       report_of(1, false, 0, 0, 1, 0, 0), "",
       [&](const fs::path& games, const fs::path& state) {
         EXPECT_FALSE(fs::exists(games / "g" / "local" / ".quorvin_first_start_done"));
         EXPECT_EQ(testing::read_text(setup_done(state, "g")), "keep");
       }},
      {"first-start marker alone",
       [](const fs::path& games, const fs::path&) {
         put(games / "g" / "local" / ".quorvin_first_start_done", "x");
       },
       report_of(1, false, 0, 1, 1, 0, 0), "",
       [&](const fs::path& games, const fs::path& state) {
         // The marker's content "x" is not carried over; the new setup_done is an empty file, and
         // its existence is what counts.
         EXPECT_FALSE(fs::exists(games / "g" / "local" / ".quorvin_first_start_done"));
         EXPECT_TRUE(fs::is_regular_file(setup_done(state, "g")));
         EXPECT_EQ(fs::file_size(setup_done(state, "g")), 0u);
       }},
      {"game folder without legacy items",
       [](const fs::path& games, const fs::path&) { put(games / "g" / "f", ""); },
       report_of(1, false, 0, 0, 0, 0, 0), "", nothing},
      {"entries that are no game roots",
       [](const fs::path& games, const fs::path&) {
         // None of these is a game root: a plain file, a symlink to a folder, a name that is not
         // UTF-8, and the legacy library folder itself. games_checked therefore stays 0.
         put(games / "plain", "");
         put(games.parent_path() / "outside" / ".quorvin_game_installed", "");
         // Following the link would delete a marker outside the game directory, which the check
         // below rules out.
         fs::create_directory_symlink(games.parent_path() / "outside", games / "link");
         put(games / "\xff" / ".quorvin_game_installed", "");
         put(games / ".vessiq" / ".quorvin_game_installed", "");
       },
       report_of(0, false, 0, 0, 0, 0, 0), "",
       [](const fs::path& games, const fs::path&) {
         EXPECT_TRUE(fs::exists(games.parent_path() / "outside" / ".quorvin_game_installed"));
         EXPECT_TRUE(fs::exists(games / "\xff" / ".quorvin_game_installed"));
         EXPECT_TRUE(fs::exists(games / ".vessiq" / ".quorvin_game_installed"));
       }},
      {"unknown .quorvin_ entries",
       [](const fs::path& games, const fs::path&) {
         // The known marker names are placed at the wrong level here: the first-start marker
         // belongs under "local", the installed marker directly in the game root. Nothing may be
         // deleted, and 4 of the 8 entries count as unknown; near misses such as ".QUORVIN_x"
         // probe how the name is matched.
         for (const char* name :
              {".quorvin_", ".quorvin", ".QUORVIN_x", ".quorvin_first_start_done", ".quorvin_zz"})
           put(games / "g" / name, "");
         put(games / "g" / ".quorvin_dir" / "inside", "");
         put(games / "g" / "local" / ".quorvin_game_installed", "");
         put(games / "g" / "local" / ".quorvin_settings", "");
       },
       report_of(1, false, 0, 0, 0, 4, 0), "",
       [](const fs::path& games, const fs::path&) {
         EXPECT_TRUE(fs::exists(games / "g" / "local" / ".quorvin_game_installed"));
         EXPECT_TRUE(fs::exists(games / "g" / ".quorvin_first_start_done"));
       }},
      {"regular file named local",
       [](const fs::path& games, const fs::path&) { put(games / "g" / "local", "not a folder"); },
       report_of(1, false, 0, 0, 0, 0, 0), "",
       [](const fs::path& games, const fs::path&) {
         // With a file in place of the folder, a lookup below "local" fails with "not a directory"
         // rather than "no such file"; that too has to count as no marker and not as a failure.
         EXPECT_EQ(testing::read_text(games / "g" / "local"), "not a folder");
       }},
      {"folder where the installed marker belongs",
       [](const fs::path& games, const fs::path&) {
         // A folder cannot be removed as a file is, so this gives one failure and one warning, and
         // the folder stays.
         fs::create_directories(games / "g" / ".quorvin_game_installed");
       },
       report_of(1, false, 0, 0, 0, 0, 1), "Failed to delete legacy file", nothing},
      {"read-only installed marker and temp intent",
       [](const fs::path& games, const fs::path&) {
         // On POSIX, deleting a file needs write permission on its folder, not on the file, so
         // mode 0444 must not get in the way.
         put(games / "g" / ".quorvin_game_installed", "");
         ::chmod((games / "g" / ".quorvin_game_installed").c_str(), 0444);
         put(games / "g" / ".vessiq.json.tmp", "");
       },
       report_of(1, false, 0, 0, 2, 0, 0), "",
       [](const fs::path& games, const fs::path&) {
         EXPECT_FALSE(fs::exists(games / "g" / ".quorvin_game_installed"));
         EXPECT_FALSE(fs::exists(games / "g" / ".vessiq.json.tmp"));
       }},
      {"legacy intent moves",
       [](const fs::path& games, const fs::path&) {
         // The intent is parsed and encoded again rather than copied: the unknown key disappears,
         // a null version appears, and the original time 1234 is kept.
         put(games / "g" / ".vessiq.json", intent_text("g", 1, "Installing", R"(, "extra": [1])"));
       },
       report_of(1, false, 1, 0, 1, 0, 0), "",
       [](const fs::path& games, const fs::path& state) {
         EXPECT_FALSE(fs::exists(games / "g" / ".vessiq.json"));
         EXPECT_EQ(testing::read_text(install::install_intent_path(state, "g")),
                   "{\n  \"schema_version\": 1,\n  \"id\": \"g\",\n  \"recorded_at\": 1234,\n"
                   "  \"state\": \"Installing\",\n  \"ovk_version\": null\n}");
       }},
      {"legacy intent of another game",
       [](const fs::path& games, const fs::path&) {
         // The folder name "g" decides which id is expected. An intent for "h" is neither moved
         // nor deleted, so nothing is lost.
         put(games / "g" / ".vessiq.json", intent_text("h", 1, "None"));
       },
       report_of(1, false, 0, 0, 0, 0, 1), "because it belongs to id h schema 1",
       [](const fs::path& games, const fs::path& state) {
         EXPECT_TRUE(fs::exists(games / "g" / ".vessiq.json"));
         EXPECT_FALSE(fs::exists(install::install_intent_path(state, "g")));
       }},
      {"legacy intent of schema 2",
       [](const fs::path& games, const fs::path&) {
         put(games / "g" / ".vessiq.json", intent_text("g", 2, "None"));
       },
       report_of(1, false, 0, 0, 0, 0, 1), "because it belongs to id g schema 2", nothing},
      {"both intents",
       [](const fs::path& games, const fs::path& state) {
         // Neither text is valid JSON, and still no warning is expected: once a current intent
         // exists, the legacy one is deleted without being judged.
         put(games / "g" / ".vessiq.json", "not even JSON");
         put(install::install_intent_path(state, "g"), "current");
       },
       report_of(1, false, 0, 0, 1, 0, 0), "",
       [](const fs::path& games, const fs::path& state) {
         EXPECT_FALSE(fs::exists(games / "g" / ".vessiq.json"));
         EXPECT_EQ(testing::read_text(install::install_intent_path(state, "g")), "current");
       }},
      {"empty legacy intent",
       [](const fs::path& games, const fs::path&) { put(games / "g" / ".vessiq.json", ""); },
       report_of(1, false, 0, 0, 0, 0, 1), "Leaving corrupt legacy install intent", nothing},
      {"legacy intent with trailing text",
       [](const fs::path& games, const fs::path&) {
         // The object itself is valid; the extra "{}" behind it is enough to leave the file in
         // place.
         put(games / "g" / ".vessiq.json", intent_text("g", 1, "None") + " {}");
       },
       report_of(1, false, 0, 0, 0, 0, 1), "trailing characters", nothing},
      {"folder named .vessiq.json",
       [](const fs::path& games, const fs::path&) { fs::create_directories(games / "g" / ".vessiq.json"); },
       report_of(1, false, 0, 0, 0, 0, 1), "Failed to read legacy install intent", nothing},
  };

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // The index gives each row a fresh folder, as the row names contain spaces and dots.
    const auto games = temp_ / fmt::format("case{}", i) / "games";
    const auto state = temp_ / fmt::format("case{}", i) / "state";
    // Only the game directory is created up front, so the migration has to make the state folders
    // it needs.
    fs::create_directories(games);
    c.setup(games, state);
    {
      // The capture ends before the second run, which may warn again about entries that stay.
      log::ScopedCapture capture;
      EXPECT_EQ(migrate(games, state), c.first);
      std::vector<std::string> warnings;
      // Info lines, such as the final summary, are not part of this comparison.
      for (const auto& r : capture.sink().records())
        if (r.level == log::Level::Warn)
          warnings.push_back(r.message);
      if (*c.warning == '\0') {
        // The streamed message is evaluated only if the check fails, so front() is not called on
        // an empty vector.
        EXPECT_TRUE(warnings.empty()) << warnings.front();
      } else {
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find(c.warning), std::string::npos) << warnings[0];
      }
    }
    c.check(games, state);

    // The snapshot covers the game and state folders together, so a change on either side shows
    // up.
    const auto after_first = snapshot_tree(temp_ / fmt::format("case{}", i));
    const auto second = migrate(games, state);
    EXPECT_EQ(snapshot_tree(temp_ / fmt::format("case{}", i)), after_first);
    // What was moved or deleted is gone and counts 0 now, while unknown entries and failures are
    // met again. The row with a folder at the installed marker gives one failure in both runs;
    // "legacy intent moves" goes from 1 migrated and 1 deleted to 0 and 0.
    EXPECT_EQ(second, report_of(c.first.games_checked, false, 0, 0, 0, c.first.unknown_quorvin_files,
                                c.first.failures));
  }
}

TEST_F(MigrationTest, SummaryLine) {
  // One legacy item of each kind is laid out, so that no counter in the summary except failures
  // stays at zero.
  put(game_dir() / ".vessiq" / "library_index.json", "{}");
  put(root() / ".vessiq.json", intent_text("g", 1, "Updating"));
  put(root() / "local" / ".quorvin_first_start_done", "");
  put(root() / ".quorvin_game_installed", "");
  put(root() / ".quorvin_left", "");
  log::ScopedCapture capture;
  const auto report = migrate(game_dir(), state_dir());
  // The 5 deletions are the index, its emptied folder, the legacy intent, the first-start marker
  // and the installed marker. ".quorvin_left" is the one unknown entry.
  EXPECT_EQ(report, report_of(1, true, 1, 1, 5, 1, 0));
  std::vector<std::string> lines;
  for (const auto& r : capture.sink().records())
    if (r.level == log::Level::Info && r.target == "vessiq_peer::migration")
      lines.push_back(r.message);
  ASSERT_EQ(lines.size(), 2u);
  // The message about the unknown entry comes before the summary, which closes the run.
  EXPECT_EQ(lines[0],
            "Leaving unknown legacy .quorvin file in place: " + (root() / ".quorvin_left").string());
  // The elapsed time varies, so a pattern stands in for it. The pattern refuses a fraction that
  // ends in 0, in line with format_elapsed, and the whole line has to match.
  EXPECT_TRUE(std::regex_match(
      lines[1],
      std::regex("Legacy state migration finished in [0-9]+(\\.[0-9]*[1-9])?(s|ms|µs|ns): games_checked=1, "
                 "library_index_migrated=true, install_intents_migrated=1, setup_markers_migrated=1, "
                 "legacy_files_deleted=5, unknown_quorvin_files=1, failures=0")))
      << lines[1];
}

// The largest unit that gives at least 1 is chosen, and trailing zeros of the fraction are cut:
// 1500 ms is "1.5s", while 250 ms stays in milliseconds. No digits are lost, so 1000000001 ns
// keeps all nine decimals. Zero falls through to "0ns".
TEST_F(MigrationTest, ElapsedTimeForm) {
  using namespace std::chrono_literals;
  EXPECT_EQ(install::format_elapsed(1500ms), "1.5s");
  EXPECT_EQ(install::format_elapsed(2s), "2s");
  EXPECT_EQ(install::format_elapsed(250ms), "250ms");
  EXPECT_EQ(install::format_elapsed(12345ns), "12.345µs");
  EXPECT_EQ(install::format_elapsed(1000001ns), "1.000001ms");
  EXPECT_EQ(install::format_elapsed(1000000001ns), "1.000000001s");
  EXPECT_EQ(install::format_elapsed(999ns), "999ns");
  EXPECT_EQ(install::format_elapsed(0ns), "0ns");
}

// Each root holds one installed marker, so a root that is skipped or counted twice shows up as a
// number other than 40.
TEST_F(MigrationTest, ManyGameRootsAreAllMigrated) {
  for (int i = 0; i < 40; ++i)
    put(root(fmt::format("game{}", i)) / ".quorvin_game_installed", "");
  EXPECT_EQ(migrate(game_dir(), state_dir()), report_of(40, false, 0, 0, 40, 0, 0));
}

// Counters add up, but the index flag is combined by "or": true merged with false stays true,
// where a plain assignment would lose it.
TEST_F(MigrationTest, ReportMergeKeepsTheFlag) {
  MigrationReport a = report_of(1, true, 1, 1, 1, 1, 1);
  a += report_of(2, false, 3, 4, 5, 6, 7);
  EXPECT_EQ(a, report_of(3, true, 4, 5, 6, 7, 8));
}

// The parent folder is missing as well. There is nothing to delete, so this is neither a deletion
// nor a failure, and nothing is logged.
TEST_F(MigrationTest, DeleteLegacyFileOfMissingPathIsEmpty) {
  log::ScopedCapture capture;
  EXPECT_EQ(install::delete_legacy_file(temp_ / "missing" / "file"), MigrationReport{});
  EXPECT_TRUE(capture.sink().records().empty());
}

// A migrated intent that cannot be written leaves the legacy file for the next run. One whose legacy file
// cannot be deleted is in place already, and the next run only deletes the legacy file; the recovery then
// finds the intent where it looks for it.
TEST_F(MigrationTest, AFailedWriteOrDeleteIsRetriedByTheNextRun) {
  const auto legacy = root() / ".vessiq.json";
  const auto target = install::install_intent_path(state_dir(), "g");
  put(legacy, intent_text("g", 1, "Updating"));
  // Collects just the warnings, so that the summary and other lines do not disturb the exact
  // comparisons below.
  const auto warnings_of = [](log::ScopedCapture& capture) {
    std::vector<std::string> out;
    for (const auto& r : capture.sink().records())
      if (r.level == log::Level::Warn)
        out.push_back(r.message);
    return out;
  };
  {
    // The block limits the refusal to this one run; the next run has to meet working file
    // operations again.
    testing::RecordedFileOps ops(temp_.path());
    // Refusing the temp file stops the write before the target exists. No errno is given here, and
    // the failure is reported as "Input/output error".
    ops.recorder.refuse(platform::FileOp::CreateFile, install::install_intent_tmp_path(state_dir(), "g"));
    log::ScopedCapture capture;
    // The legacy file is not deleted after a failed write, as it is still the only copy of the
    // intent.
    EXPECT_EQ(migrate(game_dir(), state_dir()), report_of(1, false, 0, 0, 0, 0, 1));
    EXPECT_EQ(warnings_of(capture), (std::vector<std::string>{"Failed to write migrated install intent " +
                                                              target.string() + ": Input/output error"}));
  }
  EXPECT_TRUE(fs::exists(legacy));
  EXPECT_FALSE(fs::exists(target));

  {
    testing::RecordedFileOps ops(temp_.path());
    // Now the write succeeds and only the deletion is refused, so the same run reports one
    // migrated intent and one failure.
    ops.recorder.refuse(platform::FileOp::RemoveFile, legacy, EPERM);
    log::ScopedCapture capture;
    EXPECT_EQ(migrate(game_dir(), state_dir()), report_of(1, false, 1, 0, 0, 0, 1));
    EXPECT_EQ(warnings_of(capture),
              (std::vector<std::string>{"Failed to delete legacy file " + legacy.string() +
                                        ": Operation not permitted"}));
  }
  EXPECT_TRUE(fs::exists(legacy));
  // Both copies exist at this point, and the one in the state folder is already readable.
  EXPECT_EQ(intent_state(), "Updating");

  // The intent in place is not migrated a second time: 0 intents, 1 deletion.
  EXPECT_EQ(migrate(game_dir(), state_dir()), report_of(1, false, 0, 0, 1, 0, 0));
  EXPECT_FALSE(fs::exists(legacy));
  // Recovery settles the "Updating" state it finds at the new path, which shows that migration and
  // recovery agree on the location.
  ASSERT_TRUE(run(install::recover_game_root(root(), state_dir(), "g")));
  EXPECT_EQ(intent_state(), "None");
}

}  // namespace
}  // namespace vessiq::install_test
