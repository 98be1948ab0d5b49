/*
 * Drives the install, update and uninstall transactions of one game, "g", and checks the folders,
 * the stored intent and the error that each leaves. A transaction records its intent first; an
 * install or update then unpacks the archives into a staging folder that is renamed to "local",
 * while an update or uninstall first moves the old copy to the backup. A last write sets the
 * intent back to None. The later tests record the order of file operations or refuse single ones,
 * then run recovery on the folders and intent left behind.
 */
#include "peer/install/transaction.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <span>

#include "peer/install/recovery.hpp"
#include "support/file_ops.hpp"
#include "support/install_test_support.hpp"

namespace vessiq::install_test {
namespace {

// Reads the game's intent while an archive is being unpacked, to see the state that covers the extraction.
class IntentSpyUnpacker final : public install::Unpacker {
 public:
  IntentSpyUnpacker(fs::path state_dir, std::shared_ptr<TarUnpacker> inner)
      : state_dir_(std::move(state_dir)), inner_(std::move(inner)) {}
  // Called once for each archive, so "seen" gets one entry per archive. The intent is read before
  // the inner unpacker runs, which shows that it was stored before any output of that archive
  // existed. The paths are taken by value because a coroutine may suspend before it uses them.
  rt::Task<Result<void>> unpack(fs::path archive, fs::path destination) override {
    seen.push_back(co_await install::read_install_intent(state_dir_, "g"));
    co_return co_await inner_->unpack(std::move(archive), std::move(destination));
  }
  std::vector<install::InstallIntent> seen;

 private:
  fs::path state_dir_;
  std::shared_ptr<TarUnpacker> inner_;
};

// An archive whose entry named as the marker fails to extract: the extractor deletes that entry, and the
// marker it replaced goes with it, after some output was written.
class MarkerEatingUnpacker final : public install::Unpacker {
 public:
  rt::Task<Result<void>> unpack(fs::path, fs::path destination) override {
    // With the marker gone and a partial file left, the staging folder no longer looks like one
    // the launcher owns. The rollback must remove it all the same, so it cannot depend on the
    // marker.
    fs::remove(destination / install::kOwnedMarker);
    std::ofstream(destination / "partial.bin") << "part";
    co_return fail("bad data in .vessiq_owned");
  }
};

class TransactionTest : public InstallTest {
 protected:
  Result<void> install(std::optional<std::string> player = std::nullopt,
                       std::optional<std::string> language = std::nullopt) {
    return run(install::install_transaction(state_dir(), "g", root(), unpacker_, player, language));
  }
  Result<void> update(std::optional<std::string> player = std::nullopt) {
    return run(install::update_transaction(state_dir(), "g", root(), unpacker_, player, std::nullopt));
  }
  Result<void> uninstall() { return run(install::uninstall_transaction(state_dir(), "g", root())); }
  // The folders of the game root besides archives and "version.ini".
  std::vector<std::string> reserved_present() const {
    std::vector<std::string> out;
    // The result follows this fixed order, not that of the directory listing, so tests can compare
    // it with a literal list: "local", then ".local.installing", then ".local.backup".
    for (const auto name : {install::kLocalDir, install::kStagingDir, install::kBackupDir})
      if (fs::exists(root() / name))
        out.emplace_back(name);
    return out;
  }

  // GoogleTest builds a new fixture for each test, so this starts fresh there. Within one test it
  // is shared: a loop over several operations has to set "fail_on" anew in each round, and the
  // recorded calls add up.
  std::shared_ptr<TarUnpacker> unpacker_ = std::make_shared<TarUnpacker>();
};

TEST_F(TransactionTest, ArchiveNames) {
  EXPECT_TRUE(install::is_archive_name("a.ovk"));
  EXPECT_TRUE(install::is_archive_name("game.part1.ovk"));
  // The suffix is compared with its letter case, and the next name shows that something must stand
  // before it.
  EXPECT_FALSE(install::is_archive_name("x.OVK"));
  EXPECT_FALSE(install::is_archive_name(".ovk"));
  EXPECT_FALSE(install::is_archive_name("a.ovk.bak"));
  EXPECT_FALSE(install::is_archive_name("ovk"));
}

TEST_F(TransactionTest, InstallExtractsArchivesInByteOrderAndPromotesStaging) {
  write("g/version.ini", "20240101");
  // Each archive holds one file named after it, so the result shows which were unpacked. They are
  // created out of order on purpose: by byte value "A" (65) comes before "a" (97) and "b" (98),
  // whatever order the directory lists. The last two names fail the archive name check.
  for (const char* name : {"b.ovk", "A.ovk", "a.ovk", "x.OVK", ".ovk"})
    write_tar(root() / name, {{std::string("from-") + name, name}});
  // This folder and the link below have valid archive names but are not regular files, so neither
  // may reach the unpacker.
  fs::create_directories(root() / "x.ovk");
  write("outside.ovk", "");
  fs::create_symlink(game_dir() / "outside.ovk", root() / "link.ovk");
  auto spy = std::make_shared<IntentSpyUnpacker>(state_dir(), unpacker_);

  ASSERT_TRUE(run(install::install_transaction(state_dir(), "g", root(), spy, std::nullopt, std::nullopt)));

  EXPECT_EQ(unpacker_->calls(), (std::vector<std::string>{"A.ovk", "a.ovk", "b.ovk"}));
  // The marker in "local" is the one from staging: promotion is a rename of the whole folder, so
  // the marker comes along.
  EXPECT_EQ(snapshot_tree(root() / "local"),
            "F .vessiq_owned []\nF from-A.ovk [A.ovk]\nF from-a.ovk [a.ovk]\nF from-b.ovk [b.ovk]\n");
  EXPECT_EQ(reserved_present(), (std::vector<std::string>{"local"}));
  ASSERT_EQ(spy->seen.size(), 3u);
  EXPECT_EQ(spy->seen[0].state, InstallIntentState::Installing);
  EXPECT_EQ(spy->seen[0].ovk_version, "20240101");
  const auto after = run(install::read_install_intent(state_dir(), "g"));
  EXPECT_EQ(after.state, InstallIntentState::None);
  // The version read from version.ini stays in the intent after the state has returned to None.
  EXPECT_EQ(after.ovk_version, "20240101");
}

TEST_F(TransactionTest, SettingsGoIntoTheFirstMatchOnly) {
  // For the account name the top-level file wins over the one in "sub". For the language there is
  // no top-level file, so subfolders are tried by name: "a" is searched to its full depth before
  // "b", and "a/x/y/language.txt" is chosen although "b/language.txt" lies higher.
  // "a/Language.txt" is passed over because letter case counts.
  make_downloaded("g", "00000001",
                  {{{"account_name.txt", "top"},
                    {"sub/account_name.txt", "deep"},
                    {"b/language.txt", "b"},
                    {"a/x/y/language.txt", "a-deep"},
                    {"a/Language.txt", "wrong case"},
                    {"c/language.txt", "c"}}});
  ASSERT_TRUE(install("Commander", "german"));
  const auto local = root() / "local";
  EXPECT_EQ(testing::read_text(local / "account_name.txt"), "Commander");
  EXPECT_EQ(testing::read_text(local / "sub" / "account_name.txt"), "deep");
  EXPECT_EQ(testing::read_text(local / "a" / "x" / "y" / "language.txt"), "german");
  EXPECT_EQ(testing::read_text(local / "a" / "Language.txt"), "wrong case");
  EXPECT_EQ(testing::read_text(local / "b" / "language.txt"), "b");
  EXPECT_EQ(testing::read_text(local / "c" / "language.txt"), "c");
}

TEST_F(TransactionTest, SettingsInTwoSubfoldersGoToTheSmallestName) {
  // The archive lists "m" first, yet "B" is chosen: the sorted names decide, not the order in
  // which the files were unpacked.
  make_downloaded("g", "00000001", {{{"m/account_name.txt", "m"}, {"B/account_name.txt", "B"}}});
  ASSERT_TRUE(install("Player", std::nullopt));
  EXPECT_EQ(testing::read_text(root() / "local" / "B" / "account_name.txt"), "Player");
  EXPECT_EQ(testing::read_text(root() / "local" / "m" / "account_name.txt"), "m");
}

TEST_F(TransactionTest, NoSettingsWithoutTextOrMatch) {
  make_downloaded("g", "00000001", {{{"account_name.txt", "kept"}}});
  // Each setting lacks one half: the account file exists but no player name is given, and a
  // language is given but no file takes it. A missing settings file is not created and is no
  // error.
  ASSERT_TRUE(install(std::nullopt, "english"));
  EXPECT_EQ(testing::read_text(root() / "local" / "account_name.txt"), "kept");
  EXPECT_FALSE(fs::exists(root() / "local" / "language.txt"));
}

TEST_F(TransactionTest, InstallWithoutArchivesFailsAndCleansStaging) {
  write("g/version.ini", "00000001");
  const auto result = install();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(), "no .ovk archives found in " + root().string());
  EXPECT_TRUE(reserved_present().empty());
  EXPECT_EQ(intent_state(), "None");
}

TEST_F(TransactionTest, InstallOverAnInstalledGameFails) {
  make_downloaded("g", "00000001", {{{"new.txt", "new"}}});
  make_copy("g", "local", "installed", false);
  const auto result = install();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(), "game g is already installed");
  // The listing shows no marker: the refusal comes before anything in the existing copy is
  // touched.
  EXPECT_EQ(snapshot_tree(root() / "local"), "F who.txt [installed]\n");
  EXPECT_EQ(intent_state(), "None");
}

TEST_F(TransactionTest, InstallLeavesAMarkerlessStagingFolder) {
  make_downloaded("g", "00000001", {{{"new.txt", "new"}}});
  make_copy("g", ".local.installing", "user", false);
  const auto result = install();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(),
            "refusing to reuse markerless directory " + (root() / ".local.installing").string());
  // Without the marker the folder may hold a user's files, so the failed install must not clean it
  // up as it does with its own staging folder.
  EXPECT_EQ(snapshot_tree(root() / ".local.installing"), "F who.txt [user]\n");
  EXPECT_EQ(intent_state(), "None");
}

TEST_F(TransactionTest, AnArchiveThatTakesTheMarkerStillLeavesNoStagingBehind) {
  make_downloaded("g", "00000001", {{{"v1.txt", "one"}}});
  ASSERT_TRUE(install());
  const auto before = snapshot_tree(root() / "local");
  make_downloaded("g", "00000002", {{{"v2.txt", "two"}}});
  auto eating = std::make_shared<MarkerEatingUnpacker>();
  // The update goes first because it needs the copy installed above. The install round then
  // deletes that copy, since an existing "local" would make it fail before unpacking.
  for (const bool update : {true, false}) {
    SCOPED_TRACE(update ? "update" : "install");
    if (!update)
      fs::remove_all(root() / "local");
    const auto result = run(update ? install::update_transaction(state_dir(), "g", root(), eating, {}, {})
                                   : install::install_transaction(state_dir(), "g", root(), eating, {}, {}));
    ASSERT_FALSE(result);
    // The unpacker's error arrives alone. A rollback that failed as well would put "rollback also
    // failed" in front of it.
    EXPECT_EQ(result.error().chain(), "bad data in .vessiq_owned");
    EXPECT_EQ(reserved_present(), update ? std::vector<std::string>{"local"} : std::vector<std::string>{});
    if (update) {
      EXPECT_EQ(snapshot_tree(root() / "local"), before);
    }
    EXPECT_EQ(intent_state(), "None");
  }
}

TEST_F(TransactionTest, UpdateReplacesLocalAndDropsBackup) {
  make_downloaded("g", "00000002", {{{"v2.txt", "two"}}});
  make_copy("g", "local", "v1", false);
  auto spy = std::make_shared<IntentSpyUnpacker>(state_dir(), unpacker_);
  ASSERT_TRUE(run(install::update_transaction(state_dir(), "g", root(), spy, std::nullopt, std::nullopt)));
  // "who.txt" is gone, so the new copy replaces the old one and is not merged into it.
  EXPECT_EQ(snapshot_tree(root() / "local"), "F .vessiq_owned []\nF v2.txt [two]\n");
  EXPECT_EQ(reserved_present(), (std::vector<std::string>{"local"}));
  ASSERT_EQ(spy->seen.size(), 1u);
  EXPECT_EQ(spy->seen[0].state, InstallIntentState::Updating);
  EXPECT_EQ(spy->seen[0].ovk_version, "00000002");
  EXPECT_EQ(run(install::read_install_intent(state_dir(), "g")).ovk_version, "00000002");
  EXPECT_EQ(intent_state(), "None");
}

// The old copy was installed by the launcher, so it carries the marker at its top and comes back byte for
// byte.
TEST_F(TransactionTest, UpdateWhoseExtractionFailsRestoresTheOldCopy) {
  // The literal is split after \x7f because the "E" that follows is a hex digit and would be read
  // as part of the escape. The length, 7, keeps the bytes from the null onwards, which a plain C
  // string would lose.
  make_downloaded("g", "00000001",
                  {{{"game.exe", std::string("\x7f"
                                             "ELF\0\1\2",
                                             7)},
                    {"save/slot1.dat", "p"}}});
  ASSERT_TRUE(install("Player", std::nullopt));
  // No archive contains this empty folder, so it can come back only if the old copy itself is
  // moved back.
  fs::create_directories(root() / "local" / "empty");
  const auto before = snapshot_tree(root() / "local");
  // Two groups of files make two archives, a0.ovk and a1.ovk. Refusing the second means that the
  // first has already been unpacked into staging when the rollback starts.
  make_downloaded("g", "00000002", {{{"v2.txt", "two"}}, {{"v2b.txt", "three"}}});
  unpacker_->fail_on = "a1.ovk";

  const auto result = update();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(), "test unpacker refused a1.ovk");
  EXPECT_EQ(snapshot_tree(root() / "local"), before);
  EXPECT_EQ(reserved_present(), (std::vector<std::string>{"local"}));
  EXPECT_EQ(intent_state(), "None");
}

// A copy that the launcher did not make keeps the marker that the move to the backup gave it.
TEST_F(TransactionTest, FailedUpdateOfAMarkerlessCopyAddsOnlyTheMarker) {
  make_downloaded("g", "00000002", {{{"v2.txt", "two"}}});
  make_copy("g", "local", "v1", false);
  unpacker_->fail_on = "a0.ovk";
  ASSERT_FALSE(update());
  EXPECT_EQ(snapshot_tree(root() / "local"), "F .vessiq_owned []\nF who.txt [v1]\n");
  EXPECT_EQ(reserved_present(), (std::vector<std::string>{"local"}));
}

TEST_F(TransactionTest, UpdateWithoutLocalFailsAndLeavesBackupAlone) {
  make_downloaded("g", "00000002", {{{"v2.txt", "two"}}});
  // The backup carries the marker, so clearing the backup slot would delete it. The check for an
  // installed copy must therefore come first, or the only copy left would be lost.
  make_copy("g", ".local.backup", "old", true);
  const auto result = update();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(), "game g is not installed");
  EXPECT_EQ(snapshot_tree(root() / ".local.backup"), "F .vessiq_owned []\nF who.txt [old]\n");
  EXPECT_EQ(intent_state(), "None");
}

TEST_F(TransactionTest, UpdateRefusesAMarkerlessBackup) {
  make_downloaded("g", "00000002", {{{"v2.txt", "two"}}});
  make_copy("g", "local", "v1", false);
  make_copy("g", ".local.backup", "user", false);
  const auto result = update();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(),
            "refusing to replace markerless backup " + (root() / ".local.backup").string());
  // "local" has no marker, which shows that the backup was checked before the installed copy was
  // marked or moved.
  EXPECT_EQ(snapshot_tree(root() / "local"), "F who.txt [v1]\n");
  EXPECT_EQ(snapshot_tree(root() / ".local.backup"), "F who.txt [user]\n");
  EXPECT_EQ(intent_state(), "None");
}

TEST_F(TransactionTest, UninstallRemovesLocalAndKeepsTheDownload) {
  make_downloaded("g", "00000001", {{{"f", "x"}}});
  make_copy("g", "local", "v1", false);
  // The uninstall moves "local" to the backup's name, so a stale backup that the launcher owns has
  // to be cleared before it.
  make_copy("g", ".local.backup", "stale", true);
  ASSERT_TRUE(uninstall());
  EXPECT_TRUE(reserved_present().empty());
  EXPECT_TRUE(fs::is_regular_file(root() / "version.ini"));
  EXPECT_TRUE(fs::is_regular_file(root() / "a0.ovk"));
  EXPECT_EQ(intent_state(), "None");
}

TEST_F(TransactionTest, UninstallWithoutLocalOnlyWritesIntents) {
  make_downloaded("g", "00000001", {{{"f", "x"}}});
  const auto before = snapshot_tree(root());
  ASSERT_TRUE(uninstall());
  // A game that is not installed counts as uninstalled: the call succeeds and leaves the download
  // as it was.
  EXPECT_EQ(snapshot_tree(root()), before);
  EXPECT_EQ(intent_state(), "None");
}

TEST_F(TransactionTest, UninstallRefusesAMarkerlessBackup) {
  make_copy("g", "local", "v1", false);
  make_copy("g", ".local.backup", "user", false);
  const auto result = uninstall();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(),
            "refusing to replace markerless backup " + (root() / ".local.backup").string());
  EXPECT_EQ(snapshot_tree(root() / "local"), "F who.txt [v1]\n");
  EXPECT_EQ(intent_state(), "None");
}

// An immutable file cannot be deleted, not even by root: what the deletion left comes back as "local".
TEST_F(TransactionTest, UninstallWithAnUndeletableFileRestoresTheRemains) {
  make_copy("g", "local", "v1", false);
  write("g/local/locked/stuck.dat", "stuck");
  const auto stuck = root() / "local" / "locked" / "stuck.dat";
  // Setting the flag needs privileges and a file system that supports it, so the test is skipped
  // where the command fails.
  if (std::system(("chattr +i '" + stuck.string() + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "the file system refuses chattr +i";
  // Clears the flag when the test ends, also when an ASSERT returns early; otherwise the temporary
  // folder could not be deleted. It works recursively from the game root because the file may lie
  // under "local" or under the backup at that point.
  struct Unlock {
    fs::path root;
    ~Unlock() { [[maybe_unused]] int rc = std::system(("chattr -R -i '" + root.string() + "'").c_str()); }
  } unlock{root()};

  const auto result = uninstall();
  ASSERT_FALSE(result);
  // Only the deletion's error appears, so the rollback worked. The flag protects the file, not the
  // folders above it, and the copy can still be renamed back to "local".
  EXPECT_EQ(result.error().chain(), "Operation not permitted");
  EXPECT_EQ(reserved_present(), (std::vector<std::string>{"local"}));
  EXPECT_EQ(testing::read_text(stuck), "stuck");
  EXPECT_EQ(intent_state(), "None");
}

// An archive can leave a link named ".vessiq_owned" at the top of the installed copy. Marking the old copy
// replaces the link; nothing is ever written through it, whether the transaction succeeds or rolls back.
TEST_F(TransactionTest, AMarkerLinkInTheOldCopyIsReplacedNotWrittenThrough) {
  const auto outside = temp_.write("outside/passwd", "root:x:0:0");
  for (const std::string operation : {"update", "failed update", "uninstall"}) {
    SCOPED_TRACE(operation);
    fs::remove_all(root());
    make_downloaded("g", "00000002", {{{"v2.txt", "two"}}});
    make_copy("g", "local", "v1", false);
    fs::create_symlink(outside, root() / "local" / ".vessiq_owned");
    EXPECT_FALSE(install::is_owned(root() / "local"));
    // Set in each round, as the unpacker keeps its value between rounds. The download has one
    // archive, a0.ovk, so refusing it fails the update after the old copy has been moved aside.
    unpacker_->fail_on = operation == "failed update" ? "a0.ovk" : "";

    const auto result = operation == "uninstall" ? uninstall() : update();
    EXPECT_EQ(result.has_value(), operation != "failed update");
    // In the update and uninstall rounds the moved copy is also deleted, so this covers the
    // deletion as well as the writing of the marker.
    EXPECT_EQ(testing::read_text(outside), "root:x:0:0");
    if (operation == "failed update") {
      EXPECT_EQ(snapshot_tree(root() / "local"), "F .vessiq_owned []\nF who.txt [v1]\n");
    }
    EXPECT_EQ(intent_state(), "None");
  }
}

// "local" that is a link (to a folder outside the game root) moves aside as the link itself; the folder it
// points to never receives a marker and is never removed.
TEST_F(TransactionTest, ALinkedLocalIsNeverWrittenInto) {
  const auto elsewhere = temp_ / "elsewhere";
  for (const std::string operation : {"update", "uninstall"}) {
    SCOPED_TRACE(operation);
    fs::remove_all(root());
    fs::remove_all(elsewhere);
    temp_.write("elsewhere/who.txt", "v1");
    make_downloaded("g", "00000002", {{{"v2.txt", "two"}}});
    fs::create_symlink(elsewhere, root() / "local");

    ASSERT_TRUE(operation == "update" ? update() : uninstall());
    EXPECT_EQ(snapshot_tree(elsewhere), "F who.txt [v1]\n");
    // After the update "local" is a real folder with the new files and no longer the link. After
    // the uninstall nothing is left under that name.
    EXPECT_EQ(snapshot_tree(root() / "local"),
              operation == "update" ? "F .vessiq_owned []\nF v2.txt [two]\n" : "<missing>");
    EXPECT_FALSE(fs::exists(fs::symlink_status(root() / ".local.backup")));
    EXPECT_EQ(intent_state(), "None");
  }
}

// Every rename inside the game root is flushed (the folder's own fsync) before the intent changes: on a file
// system that does not keep the order of metadata across files, the intent must never say more than the
// folders.
TEST_F(TransactionTest, RenamesReachTheDiskBeforeTheIntentMovesOn) {
  // One intent write as the recorder reports it, with paths relative to the temporary folder: the
  // new text goes to a temporary file that is renamed over the old one, then the folder is
  // flushed. A reader finds either the old intent or the new one, never half of one.
  const std::string intent_write[] = {
      "create state/games/g/install_intent.json.tmp",
      "rename state/games/g/install_intent.json.tmp -> state/games/g/install_intent.json",
      "sync-dir state/games/g"};
  const std::string promote[] = {"rename games/g/.local.installing -> games/g/local", "sync-dir games/g"};
  const std::string to_backup[] = {"rename games/g/local -> games/g/.local.backup", "sync-dir games/g"};
  const std::string restore[] = {"rename games/g/.local.backup -> games/g/local", "sync-dir games/g"};
  struct Case {
    std::string operation;
    // The spans refer to the arrays above and copy nothing, so those arrays must live as long as
    // the cases.
    std::vector<std::span<const std::string>> steps;
  };
  // A failed update has no promote step, because the extraction fails before staging is complete;
  // the restore takes its place. The deletion of a backup appears in no case, as the filter below
  // lets no such line through.
  const Case cases[] = {
      {"install", {intent_write, promote, intent_write}},
      {"update", {intent_write, to_backup, promote, intent_write}},
      {"failed update", {intent_write, to_backup, restore, intent_write}},
      {"uninstall", {intent_write, to_backup, intent_write}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    fs::remove_all(root());
    // The state folder is removed too, so that each operation starts without an intent from the
    // round before.
    fs::remove_all(state_dir());
    make_downloaded("g", "00000002", {{{"v2.txt", "two"}}});
    if (c.operation != "install")
      make_copy("g", "local", "v1", false);
    unpacker_->fail_on = c.operation == "failed update" ? "a0.ovk" : "";
    std::vector<std::string> seen;
    {
      testing::RecordedFileOps ops(temp_.path());
      const auto result = c.operation == "install"     ? install()
                          : c.operation == "uninstall" ? uninstall()
                                                       : update();
      EXPECT_EQ(result.has_value(), c.operation != "failed update");
      // The renames, the folder flushes and the intent's own file, in the order they ran.
      for (const auto& line : ops.recorder.ops())
        if (line.starts_with("rename ") || line.starts_with("sync-dir ") || line.starts_with("create state/"))
          seen.push_back(line);
    }
    // The groups are joined into one flat list, for example 3 + 2 + 3 = 8 lines for an install and
    // 3 + 2 + 2 + 3 = 10 for an update. The comparison is exact, so an extra, missing or swapped
    // rename or flush fails the case.
    std::vector<std::string> expected;
    for (const auto& step : c.steps)
      expected.insert(expected.end(), step.begin(), step.end());
    EXPECT_EQ(seen, expected);
  }
}

// The branches of the transactions that only a failing disk reaches. Each leaves the game root in a state
// that the next load's recovery repairs; the refused step is the only thing that differs from a real failure.
class TransactionFaultTest : public TransactionTest {
 protected:
  // Refusing to create this file stops an intent write before its rename, so the intent stored
  // earlier stays as it was.
  fs::path intent_tmp() const { return install::install_intent_tmp_path(state_dir(), "g"); }
  // The ASSERT returns from this helper only. A test goes on after a failed recovery, and its
  // later checks still run.
  void recover() { ASSERT_TRUE(run(install::recover_game_root(root(), state_dir(), "g"))); }
  // The installed copy without its marker: whether it is the old or the new one.
  std::string copy_in(std::string_view folder) const {
    std::string snapshot = snapshot_tree(root() / folder);
    // The marker's line is 19 characters long, newline included: "F ", the 13 of the name, a
    // space, "[]" and the newline. The line is matched whole, so only an empty marker at the top
    // of the folder is cut out.
    if (const auto at = snapshot.find("F .vessiq_owned []\n"); at != std::string::npos)
      snapshot.erase(at, 19);
    return snapshot;
  }
};

TEST_F(TransactionFaultTest, AFailedFirstIntentWriteTouchesNothing) {
  for (const std::string operation : {"install", "update", "uninstall"}) {
    SCOPED_TRACE(operation);
    fs::remove_all(root());
    fs::remove_all(state_dir());
    make_downloaded("g", "00000002", {{{"v2.txt", "two"}}});
    if (operation != "install")
      make_copy("g", "local", "v1", false);
    const auto before = snapshot_tree(root());
    Result<void> result;
    {
      // The refusal lasts as long as this object, so the checks after the block run on normal file
      // operations.
      testing::RecordedFileOps ops(temp_.path());
      ops.recorder.refuse(platform::FileOp::CreateFile, intent_tmp());
      result = operation == "install" ? install() : operation == "update" ? update() : uninstall();
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain(), "Input/output error");
    EXPECT_EQ(snapshot_tree(root()), before);
    // "<missing>" differs from "None": no intent was ever stored, whereas "None" means that a
    // transaction wrote one and closed it.
    EXPECT_EQ(intent_state(), "<missing>");
    EXPECT_TRUE(unpacker_->calls().empty());
  }
}

// The new copy is in place, the old one still in the backup, and the intent still says Updating: recovery
// keeps the new copy and drops the backup.
TEST_F(TransactionFaultTest, AFailedLastIntentWriteOfAnUpdateIsFinishedByRecovery) {
  make_downloaded("g", "00000002", {{{"v2.txt", "two"}}});
  make_copy("g", "local", "v1", false);
  Result<void> result;
  {
    testing::RecordedFileOps ops(temp_.path());
    // The last argument lets one matching call through: the write of Updating succeeds, and the
    // second write, back to None, is refused.
    ops.recorder.refuse(platform::FileOp::CreateFile, intent_tmp(), EIO, 1);
    result = update();
  }
  ASSERT_FALSE(result);
  // The caller gets an error although the new copy is already in place, so a failed update does
  // not prove that the old version is still installed.
  EXPECT_EQ(result.error().chain(), "Input/output error");
  EXPECT_EQ(copy_in("local"), "F v2.txt [two]\n");
  // The old copy is still here, so the backup is deleted only after the last intent write. Until
  // then recovery has both copies to work with.
  EXPECT_EQ(copy_in(".local.backup"), "F who.txt [v1]\n");
  EXPECT_EQ(intent_state(), "Updating");

  recover();
  EXPECT_EQ(copy_in("local"), "F v2.txt [two]\n");
  EXPECT_EQ(reserved_present(), (std::vector<std::string>{"local"}));
  EXPECT_EQ(intent_state(), "None");
}

// The extraction fails and so does the removal of the staging folder: the intent stays Updating, and recovery
// puts the old copy back.
TEST_F(TransactionFaultTest, AnUpdateWhoseRollbackFailsIsRolledBackByRecovery) {
  make_downloaded("g", "00000002", {{{"v2.txt", "two"}}});
  make_copy("g", "local", "v1", false);
  unpacker_->fail_on = "a0.ovk";
  Result<void> result;
  {
    testing::RecordedFileOps ops(temp_.path());
    // The rollback stops when it cannot remove staging and does not go on to move the backup back,
    // which is why both folders remain and "local" is missing.
    ops.recorder.refuse(platform::FileOp::RemoveTree, root() / ".local.installing");
    result = update();
  }
  ASSERT_FALSE(result);
  // The rollback's error comes first and the one that started the rollback last, so the original
  // cause stays visible.
  EXPECT_EQ(result.error().chain(), "rollback also failed: Input/output error: test unpacker refused a0.ovk");
  EXPECT_EQ(reserved_present(), (std::vector<std::string>{".local.installing", ".local.backup"}));
  EXPECT_EQ(intent_state(), "Updating");

  recover();
  // With Updating stored and no "local" present, recovery takes the backup as the copy to keep. In
  // the test before, "local" existed and the backup was dropped.
  EXPECT_EQ(copy_in("local"), "F who.txt [v1]\n");
  EXPECT_EQ(reserved_present(), (std::vector<std::string>{"local"}));
  EXPECT_EQ(intent_state(), "None");
}

// The deletion of the moved copy fails and so does its move back: the intent stays Uninstalling with only the
// backup left, and recovery completes the uninstall.
TEST_F(TransactionFaultTest, AnUninstallWhoseRollbackFailsIsCompletedByRecovery) {
  make_downloaded("g", "00000001", {{{"f", "x"}}});
  make_copy("g", "local", "v1", false);
  Result<void> result;
  {
    testing::RecordedFileOps ops(temp_.path());
    // The two refusals use different errors so that the message tells them apart: "Device or
    // resource busy" is the deletion, "Input/output error" the move back.
    ops.recorder.refuse(platform::FileOp::RemoveTree, root() / ".local.backup", EBUSY);
    // The path is matched as the source of the rename. The earlier move from "local" to the backup
    // only has it as its target and goes through.
    ops.recorder.refuse(platform::FileOp::Rename, root() / ".local.backup");
    result = uninstall();
  }
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(), "rollback also failed: Input/output error: Device or resource busy");
  EXPECT_EQ(reserved_present(), (std::vector<std::string>{".local.backup"}));
  EXPECT_EQ(intent_state(), "Uninstalling");

  recover();
  // Under Uninstalling a lone backup is deleted, while under Updating it is restored: the stored
  // intent decides, not the folders alone.
  EXPECT_TRUE(reserved_present().empty());
  EXPECT_TRUE(fs::is_regular_file(root() / "version.ini"));
  EXPECT_EQ(intent_state(), "None");
}

}  // namespace
}  // namespace vessiq::install_test
