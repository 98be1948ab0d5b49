/*
 * Checks how a game folder is put in order after an interrupted install, update, uninstall or
 * download. Tests lay out the local, staging and backup folders together with an intent, then
 * recover either one root or the whole game directory. The full load takes a set of active ids to
 * skip and a scan callback, which runs after the recovery and only if that succeeded. Small text
 * files inside the folders tell which copy ended up where.
 */
#include "peer/install/recovery.hpp"

#include <gtest/gtest.h>

#include <set>

#include "support/install_test_support.hpp"
#include "util/utf8.hpp"

namespace vessiq::install_test {
namespace {

// Adds two ways into the code under test and a short textual picture of the folders, so that
// expectations fit on one line.
class RecoveryTest : public InstallTest {
 protected:
  // Recovers a single root directly, without the leftover sweep of the game directory or the scan.
  Result<void> recover_root(const std::string& id = "g") {
    return run(install::recover_game_root(root(id), state_dir(), id));
  }
  // The callback holds `this`; that works because run finishes the task before load returns.
  Result<void> load(std::set<std::string> active = {}) {
    return run(install::load_local_game_db(game_dir(), state_dir(), std::move(active),
                                           [this]() -> rt::Task<Result<void>> {
                                             ++scans_;
                                             co_return Result<void>{};
                                           }));
  }
  // "local=<who> staging=<who> backup=<who>" with "-" for an absent folder.
  std::string folders(const std::string& id = "g") const {
    // A moved folder keeps its "who.txt", so "local=B" means that the backup was renamed to local.
    // "?" marks a folder that exists without that file.
    std::string out;
    for (const auto name : {install::kLocalDir, install::kStagingDir, install::kBackupDir}) {
      const auto who = root(id) / name / "who.txt";
      out += std::string(out.empty() ? "" : " ") + std::string(name) + "=" +
             (fs::exists(root(id) / name) ? (fs::exists(who) ? testing::read_text(who) : "?") : "-");
    }
    return out;
  }

  // Counts how often the scan callback ran: 1 after a successful load, 0 after a failed one.
  int scans_ = 0;
};

// The decision table: which copy ends as "local" for each intent and each set of folders. Reserved folders
// here carry no marker, because no row of an unfinished transaction looks at markers.
TEST_F(RecoveryTest, DecisionTable) {
  // l, s and b say whether the local, staging and backup folders exist before the recovery.
  struct Case {
    InstallIntentState state;
    bool l, s, b;
    const char* after;
  };
  using S = InstallIntentState;
  // Installing drops staging and leaves the rest. Updating acts only if there is a backup: staging
  // goes, and the backup is deleted beside a local copy or becomes local without one. With L=0 S=1
  // B=1 the result is therefore "local=B" alone. Uninstalling deletes local or backup only if it
  // is the sole folder of the three; any other mix is left as it is.
  const std::vector<Case> cases = {
      {S::Installing, false, true, false, "local=- .local.installing=- .local.backup=-"},
      {S::Installing, true, true, true, "local=L .local.installing=- .local.backup=B"},
      {S::Installing, true, false, false, "local=L .local.installing=- .local.backup=-"},
      {S::Updating, true, true, true, "local=L .local.installing=- .local.backup=-"},
      {S::Updating, true, false, true, "local=L .local.installing=- .local.backup=-"},
      {S::Updating, false, true, true, "local=B .local.installing=- .local.backup=-"},
      {S::Updating, false, false, true, "local=B .local.installing=- .local.backup=-"},
      {S::Updating, true, true, false, "local=L .local.installing=S .local.backup=-"},
      {S::Updating, false, true, false, "local=- .local.installing=S .local.backup=-"},
      {S::Uninstalling, true, false, false, "local=- .local.installing=- .local.backup=-"},
      {S::Uninstalling, false, false, true, "local=- .local.installing=- .local.backup=-"},
      {S::Uninstalling, true, true, false, "local=L .local.installing=S .local.backup=-"},
      {S::Uninstalling, false, true, true, "local=- .local.installing=S .local.backup=B"},
      {S::Uninstalling, true, false, true, "local=L .local.installing=- .local.backup=B"},
      {S::Uninstalling, false, false, false, "local=- .local.installing=- .local.backup=-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} L={} S={} B={}", install::state_name(c.state), c.l, c.s, c.b));
    // The rows share the id "g", so folders of the previous row must go first.
    fs::remove_all(root());
    // This version differs from the one in the intent on purpose, so the check at the end of the
    // loop can tell which of them was kept.
    write("g/version.ini", "00000003");
    if (c.l)
      make_copy("g", "local", "L", false);
    if (c.s)
      make_copy("g", ".local.installing", "S", false);
    if (c.b)
      make_copy("g", ".local.backup", "B", false);
    write_intent("g", c.state, "00000002");
    ASSERT_TRUE(recover_root());
    EXPECT_EQ(folders(), c.after);
    const auto intent = run(install::read_install_intent(state_dir(), "g"));
    // Even a row that leaves its folders alone closes the transaction, so the next start does not
    // judge it again.
    EXPECT_EQ(intent.state, InstallIntentState::None);
    EXPECT_EQ(intent.ovk_version, "00000002");
  }
}

// Without an intent, only the marker proves that a reserved folder may be deleted: the marked
// staging goes, the unmarked backup stays and is reported.
TEST_F(RecoveryTest, NoneCleansOnlyOwnedFoldersAndWritesNoIntent) {
  make_copy("g", "local", "L", false);
  make_copy("g", ".local.installing", "S", true);
  make_copy("g", ".local.backup", "B", false);
  log::ScopedCapture capture;
  ASSERT_TRUE(recover_root());
  EXPECT_EQ(folders(), "local=L .local.installing=- .local.backup=B");
  EXPECT_TRUE(capture->contains(
      log::Level::Warn, "vessiq_peer::install::transaction",
      "Leaving markerless reserved directory untouched: " + (root() / ".local.backup").string()));
  // There was no transaction to close, so recovery must not leave a new record behind.
  EXPECT_FALSE(fs::exists(install::install_intent_path(state_dir(), "g")));
}

// An "Installing" intent for "g" would have removed this staging folder. With another id it has no
// say, and the folder carries no marker, so both folder and file stay.
TEST_F(RecoveryTest, ForeignIntentCountsAsNoneAndStays) {
  make_copy("g", ".local.installing", "S", false);
  const auto path = install::install_intent_path(state_dir(), "g");
  fs::create_directories(path.parent_path());
  const std::string text = R"({"schema_version": 1, "id": "other", "recorded_at": 1, "state": "Installing"})";
  std::ofstream(path) << text;
  ASSERT_TRUE(recover_root());
  EXPECT_EQ(folders(), "local=- .local.installing=S .local.backup=-");
  EXPECT_EQ(testing::read_text(path), text);
}

// The missing version must come out as an explicit null. The unknown key "x" is lost because the
// record is encoded anew, not patched.
TEST_F(RecoveryTest, IntentWithoutVersionIsRewrittenWithNull) {
  const auto path = install::install_intent_path(state_dir(), "g");
  fs::create_directories(path.parent_path());
  std::ofstream(path)
      << R"({"schema_version": 1, "id": "g", "recorded_at": 1, "state": "Installing", "x": 1})";
  fs::create_directories(root());
  ASSERT_TRUE(recover_root());
  const auto written = testing::read_text(path);
  EXPECT_NE(written.find("\"state\": \"None\""), std::string::npos);
  EXPECT_NE(written.find("\"ovk_version\": null"), std::string::npos);
  EXPECT_EQ(written.find("\"x\""), std::string::npos);
}

// Leftovers are swept in the game directory itself and in each game root, while the real
// "version.ini" stays.
TEST_F(RecoveryTest, SweepsVersionIniLeftovers) {
  write(".version.ini.tmp", "1");
  write("g/.version.ini.tmp", "1");
  write("g/.version.ini.discarded", "1");
  write("g/version.ini", "00000001");
  ASSERT_TRUE(load());
  EXPECT_FALSE(fs::exists(game_dir() / ".version.ini.tmp"));
  EXPECT_FALSE(fs::exists(root() / ".version.ini.tmp"));
  EXPECT_FALSE(fs::exists(root() / ".version.ini.discarded"));
  EXPECT_TRUE(fs::exists(root() / "version.ini"));
  EXPECT_EQ(scans_, 1);
}

// A download that a crash cut short (its marker without a "version.ini") is discarded as a cancelled one is:
// the installed copy and the player data stay. Beside a "version.ini" only the marker goes; a folder without
// the marker, or with something else in its place, is not touched.
TEST_F(RecoveryTest, ADownloadACrashCutShortIsDiscarded) {
  // `after` lists folders as well as files, so an emptied folder that was left behind would be
  // noticed.
  struct Case {
    std::string id;
    std::vector<std::string> entries;  // files ("name") and links ("name>target") below the game root
    std::set<std::string> after;
  };
  // "cut" loses "data" too, but keeps "local" and ".sync". In "folder" and "linked" the marker
  // name belongs to a directory and a symlink; neither counts as a marker, so "a.ovk" survives.
  const std::vector<Case> cases = {
      {"cut",
       {".version.ini.downloading", ".version.ini.discarded", "a.ovk", "data/b.bin", "local/who.txt",
        ".sync/save"},
       {".sync", ".sync/save", "local", "local/who.txt"}},
      {"fresh", {".version.ini.downloading", "a.ovk", "data/b.bin"}, {}},
      {"done", {".version.ini.downloading", "version.ini", "a.ovk"}, {"a.ovk", "version.ini"}},
      {"unmarked", {"a.ovk", "data/b.bin"}, {"a.ovk", "data", "data/b.bin"}},
      {"folder",
       {".version.ini.downloading/x", "a.ovk"},
       {".version.ini.downloading", ".version.ini.downloading/x", "a.ovk"}},
      {"linked",
       {".version.ini.downloading>../unmarked/a.ovk", "a.ovk"},
       {".version.ini.downloading", "a.ovk"}},
  };
  // All games are laid out before the single load, which shows that they do not affect one
  // another.
  for (const auto& c : cases) {
    for (const auto& entry : c.entries) {
      const auto arrow = entry.find('>');
      if (arrow == std::string::npos) {
        write(c.id + "/" + entry, "x");
      } else {
        fs::create_directories(root(c.id));
        // The relative target is resolved from the link's own folder, so it leads to a file that
        // exists in the "unmarked" game. The link is refused for being a link, not for being
        // broken.
        fs::create_symlink(entry.substr(arrow + 1), root(c.id) / entry.substr(0, arrow));
      }
    }
  }
  log::ScopedCapture capture;
  ASSERT_TRUE(load());
  for (const auto& c : cases) {
    std::set<std::string> after;
    // Iterating a missing folder would throw, and the "fresh" root is expected to be gone.
    if (fs::exists(root(c.id))) {
      for (const auto& entry : fs::recursive_directory_iterator(root(c.id)))
        after.insert(entry.path().lexically_relative(root(c.id)).generic_string());
    }
    EXPECT_EQ(after, c.after) << c.id;
  }
  // The set comparison cannot tell an empty root from a missing one, so this is checked
  // separately.
  EXPECT_FALSE(fs::exists(root("fresh")));
  for (const char* id : {"cut", "fresh"}) {
    EXPECT_TRUE(capture->contains(log::Level::Info, "vessiq_peer::install::transaction",
                                  "Discarded the files of an interrupted download in " + root(id).string()));
  }
  EXPECT_EQ(scans_, 1);
}

// Every folder here looks equally unfinished, so what differs is whether recovery may touch it at
// all.
TEST_F(RecoveryTest, OnlyIdleRealFoldersAreRecovered) {
  for (const char* id : {".vessiq", "busy", "\xff\xfe", "target", "g"}) {
    make_copy(id, ".local.installing", "S", false);
    if (utf8::is_valid(id))
      write_intent(id, InstallIntentState::Installing);
  }
  // Without its own intent, the staging of "target" could only vanish if recovery went through the
  // link.
  fs::remove_all(state_dir() / "games" / "target");
  fs::create_directory_symlink(root("target"), root("link"));
  write_intent("link", InstallIntentState::Installing);
  write("plain-file", "x");
  log::ScopedCapture capture;
  // "busy" is passed as active, so its files and intent must stay as they are.
  ASSERT_TRUE(load({"busy"}));
  EXPECT_EQ(folders("g"), "local=- .local.installing=- .local.backup=-");
  for (const char* id : {".vessiq", "busy", "\xff\xfe", "target"})
    EXPECT_EQ(folders(id), "local=- .local.installing=S .local.backup=-") << id;
  // A state that is still "Installing" shows that the entry was skipped and not merely found in
  // order.
  EXPECT_EQ(intent_state("link"), "Installing");
  EXPECT_EQ(intent_state("busy"), "Installing");
  EXPECT_TRUE(capture->contains(log::Level::Debug, "vessiq_peer::install::transaction",
                                "Skipping recovery for active game root busy"));
  EXPECT_EQ(scans_, 1);
}

// A game directory that does not exist yet counts as empty, and the scan still runs.
TEST_F(RecoveryTest, MissingGameDirIsNoFailure) {
  fs::remove_all(game_dir());
  ASSERT_TRUE(load());
  EXPECT_EQ(scans_, 1);
}

// A non-empty folder sits where a leftover file is expected. Its removal fails, the error reaches
// the caller unchanged, and no scan runs over a half-recovered tree.
TEST_F(RecoveryTest, AFailedSweepFailsTheLoadAndSkipsTheScan) {
  fs::create_directories(root() / ".version.ini.tmp" / "inside");
  const auto result = load();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(), "Is a directory");
  EXPECT_EQ(scans_, 0);
}

TEST_F(RecoveryTest, AFailureStopsAtItsGameFolder) {
  for (const char* id : {"one", "two", "three"}) {
    make_copy(id, ".local.installing", "S", false);
    write_intent(id, InstallIntentState::Installing);
  }
  // The second folder in listing order fails; the first is repaired, the rest is not looked at.
  std::vector<std::string> order;
  // The listing order is unspecified, so it is read here instead of assumed. Adding a subfolder
  // inside one of the roots later does not add or remove entries at this level.
  for (const auto& entry : fs::directory_iterator(game_dir()))
    order.push_back(entry.path().filename().string());
  ASSERT_EQ(order.size(), 3u);
  // The obstacle makes the sweep of the middle folder fail.
  fs::create_directories(root(order[1]) / ".version.ini.discarded" / "x");
  ASSERT_FALSE(load());
  EXPECT_EQ(folders(order[0]), "local=- .local.installing=- .local.backup=-");
  EXPECT_EQ(folders(order[2]), "local=- .local.installing=S .local.backup=-");
  // The folder that was not reached keeps its intent, so a later load can still finish the work.
  EXPECT_EQ(intent_state(order[2]), "Installing");
  EXPECT_EQ(scans_, 0);
}

}  // namespace
}  // namespace vessiq::install_test
