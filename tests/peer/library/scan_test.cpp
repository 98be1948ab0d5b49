/*
 * Checks full scans and single-game rescans on real temporary folders, together with the index
 * file that carries results from one scan to the next. Tests write game files, scan through the
 * fixture, and compare the returned revision and summaries with the index read back from disk. A
 * scan that finds a difference raises the revision by one until it saturates, so the order of
 * scans within a test matters: a scan starts from the index the previous one saved. Problems such
 * as unreadable folders or failing saves are observed through captured warnings. The tests at the
 * end cover two helpers without touching any folder.
 */
#include "peer/library/scan.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "log/capture.hpp"
#include "peer/library/index.hpp"
#include "rt/runtime.hpp"
#include "support/file_ops.hpp"
#include "support/permission_bound.hpp"
#include "support/temp_dir.hpp"

namespace vessiq::peer::library {
namespace {

using testing::TempDir;
namespace stdfs = std::filesystem;

constexpr std::string_view kTarget = "vessiq_peer::local_games";

class LibraryScan : public ::testing::Test {
 protected:
  Result<LocalLibraryScan> full(CatalogIds ids) {
    return runtime_.block_on(scan_local_library(games_.path(), state_.path(), std::move(ids)));
  }
  Result<LocalLibraryScan> one(CatalogIds ids, std::string id) {
    return runtime_.block_on(rescan_local_game(games_.path(), state_.path(), std::move(ids), std::move(id)));
  }
  stdfs::path index_path() const { return library_index_path(state_.path()); }
  // Reads the file anew, so it shows what was persisted and not merely what a scan returned.
  LibraryIndex stored() const { return load_library_index_blocking(index_path()); }

  rt::Runtime runtime_{2};
  TempDir games_;
  TempDir state_;
};

// The two values together reveal a rewrite: replacing the file by a rename brings in another
// inode, and writing in place changes the modification time.
struct FileId {
  ino_t inode;
  timespec mtime;
};
FileId file_id(const stdfs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return {st.st_ino, st.st_mtim};
}

TEST_F(LibraryScan, UnchangedTreeLeavesTheIndexUntouched) {
  games_.write("a/game.ovk", "1");
  games_.write("b/version.ini", "20240101");
  auto first = full({"a", "b"});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->revision, 1u);
  // `b` holds nothing but a version.ini and still counts as a game.
  EXPECT_EQ(first->summaries.size(), 2u);
  const FileId before = file_id(index_path());
  // Two rounds, so that a full scan is also tried after a rescan and not just before one.
  for (int i = 0; i < 2; ++i) {
    auto again = full({"a", "b"});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->revision, 1u);
    auto single = one({"a", "b"}, "a");
    ASSERT_TRUE(single);
    EXPECT_EQ(single->revision, 1u);
  }
  const FileId after = file_id(index_path());
  EXPECT_EQ(after.inode, before.inode);
  EXPECT_EQ(after.mtime.tv_sec, before.mtime.tv_sec);
  // A rewrite within the same second would show in the nanoseconds alone.
  EXPECT_EQ(after.mtime.tv_nsec, before.mtime.tv_nsec);
}

TEST_F(LibraryScan, ChangedGameRaisesTheRevisionByOne) {
  games_.write("a/game.ovk", "1");
  // `b` and `c` are in the catalog but have no folder yet, which is no error and adds no entry.
  ASSERT_EQ(full({"a", "b", "c"})->revision, 1u);
  games_.write("b/game.ovk", "1");
  games_.write("c/game.ovk", "1");  // two new games in one scan: still one step
  const auto scan = full({"a", "b", "c"});
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->revision, 2u);
  EXPECT_EQ(stored().revision, 2u);
  // Grows the file from one byte to two, so the change is visible in the size.
  games_.write("a/game.ovk", "22");
  const auto single = one({"a", "b", "c"}, "a");
  ASSERT_TRUE(single);
  EXPECT_EQ(single->revision, 3u);
  EXPECT_EQ(single->summaries.at("a").size, 2u);
}

TEST_F(LibraryScan, RevisionSaturates) {
  LibraryIndex index;
  // The index has the highest revision and no games, so finding `a` is a change that has no higher
  // number to move to.
  index.revision = UINT64_MAX;
  ASSERT_TRUE(save_library_index_blocking(index_path(), index));
  games_.write("a/game.ovk", "1");
  const auto scan = full({"a"});
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->revision, UINT64_MAX);
  EXPECT_EQ(stored().revision, UINT64_MAX);
  // The new game is saved even though the revision can no longer signal it.
  EXPECT_EQ(stored().games.size(), 1u);
}

TEST_F(LibraryScan, EmptyDirectoryWithStaleEntries) {
  ASSERT_EQ(full({})->revision, 0u);
  EXPECT_FALSE(stdfs::exists(index_path()));  // nothing changed, nothing written
  games_.write("a/game.ovk", "1");
  ASSERT_EQ(full({"a"})->revision, 1u);
  stdfs::remove_all(games_ / "a");
  const auto scan = full({"a"});
  ASSERT_TRUE(scan);
  // Withdrawing a vanished game is a change like any other: 1 becomes 2.
  EXPECT_EQ(scan->revision, 2u);
  EXPECT_TRUE(scan->summaries.empty());
  EXPECT_TRUE(stored().games.empty());
}

TEST_F(LibraryScan, WhichEntriesAreScanned) {
  games_.write(".vessiq/game.ovk", "1");
  games_.write(".VESSIQ/game.ovk", "1");
  games_.write("plain", "a file");
  games_.write("real/game.ovk", "1");
  games_.write("back\\slash/game.ovk", "1");
  stdfs::create_directory_symlink(games_ / "real", games_ / "linked");
  // All six names are in the catalog, so what is left out is left out because of the entry itself.
  const auto scan = full({".vessiq", ".VESSIQ", "plain", "real", "linked", "back\\slash"});
  ASSERT_TRUE(scan);
  std::vector<std::string> ids;
  for (const auto& [id, summary] : scan->summaries)
    ids.push_back(id);
  // `.vessiq` is excluded by its exact spelling, `plain` because it is a file, and the third
  // because of the backslash in its name. A link to a folder is followed. This needs a filesystem
  // that tells upper from lower case.
  EXPECT_EQ(ids, (std::vector<std::string>{".VESSIQ", "linked", "real"}));
  EXPECT_EQ(scan->game_db.games.size(), 3u);
}

TEST_F(LibraryScan, MissingOrFileGameDirectory) {
  log::ScopedCapture capture;
  const auto missing = runtime_.block_on(scan_local_library(games_ / "nope", state_.path(), {"a"}));
  // A missing folder yields a successful empty scan and a warning, not an error.
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->revision, 0u);
  EXPECT_TRUE(missing->summaries.empty());
  EXPECT_TRUE(capture.sink().contains(
      log::Level::Warn, kTarget,
      "Local game directory " + (games_ / "nope").string() + " missing; reporting empty game database"));
  const auto file = games_.write("file", "");
  ASSERT_TRUE(runtime_.block_on(scan_local_library(file, state_.path(), {"a"})));
  EXPECT_TRUE(capture.sink().contains(
      log::Level::Warn, kTarget,
      "Configured game directory " + file.string() + " is not a directory; reporting empty game database"));
  // Neither scan found a difference from the empty index, so neither wrote one.
  EXPECT_FALSE(stdfs::exists(index_path()));
}

TEST_F(LibraryScan, RescanReturnsEveryIndexedGame) {
  games_.write("a/game.ovk", "1");
  games_.write("b/game.ovk", "1");
  ASSERT_TRUE(full({"a", "b"}));
  const auto single = one({"a", "b"}, "a");
  ASSERT_TRUE(single);
  // `b` comes from the index, not from disk. A publisher that replaces its whole state with the
  // summaries, as `publish` in the monitor tests does, would lose `b` if a rescan returned `a`
  // alone.
  EXPECT_EQ(single->summaries.size(), 2u);
  EXPECT_EQ(single->game_db.games.size(), 2u);
}

TEST_F(LibraryScan, RescanOfADeletedFolder) {
  games_.write("a/game.ovk", "1");
  ASSERT_EQ(full({"a"})->revision, 1u);
  stdfs::remove_all(games_ / "a");
  const auto gone = one({"a"}, "a");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->revision, 2u);
  EXPECT_TRUE(gone->summaries.empty());
  // This id was never indexed, so there is nothing to withdraw and the revision stays at 2.
  const auto never = one({"a"}, "never");
  ASSERT_TRUE(never);
  EXPECT_EQ(never->revision, 2u);
}

// A game folder that cannot be read, or a game with a folder that cannot be read, is left out with a warning
// naming it (a rescan withdraws it); the rest of the library loads, and a rescan once it is readable brings
// it back.
TEST_F(LibraryScan, UnreadableGameIsLeftOutAndComesBackWhenReadable) {
  games_.write("a/game.ovk", "1");
  games_.write("b/version.ini", "20240101");
  const CatalogIds ids{"a", "b", "c"};
  ASSERT_EQ(full(ids)->summaries.size(), 2u);
  // Added after the first scan, so `c` is not in the index when it turns out to be unreadable,
  // unlike `b`, which has to be withdrawn.
  games_.write("c/version.ini", "20240101");
  games_.write("c/data/x", "1");
  ::chmod((games_ / "b").c_str(), 0);
  ::chmod((games_ / "c/data").c_str(), 0);
  log::ScopedCapture capture;
  // Optional because the values are assigned inside the callback below.
  std::optional<Result<LocalLibraryScan>> withdrawn;
  std::optional<Result<LocalLibraryScan>> scan;
  const bool bound = testing::run_bound_by_permissions([&] {
    // These variants return their result directly instead of a task, so the folders are read
    // within the callback and not on a runtime thread.
    withdrawn = rescan_local_game_locked(games_.path(), state_.path(), ids, "b");
    scan = scan_local_library_locked(games_.path(), state_.path(), ids);
  });
  ::chmod((games_ / "b").c_str(), 0755);
  ::chmod((games_ / "c/data").c_str(), 0755);
  // Skipping comes after the modes are restored; leaving earlier could keep the temporary folder
  // from being removed.
  if (!bound)
    GTEST_SKIP() << "this process reads folders of mode 0 even with its permission overrides dropped";
  const auto ids_of = [](const LocalLibraryScan& result) {
    std::vector<std::string> out;
    for (const auto& [id, summary] : result.summaries)
      out.push_back(id);
    return out;
  };
  // Checks twice: that the callback filled the optional, and that the rescan itself succeeded.
  ASSERT_TRUE(withdrawn && *withdrawn);
  EXPECT_EQ(ids_of(**withdrawn), (std::vector<std::string>{"a"}));
  // The first scan gave 1, and withdrawing `b` makes it 2.
  EXPECT_EQ((*withdrawn)->revision, 2u);
  ASSERT_TRUE(scan && *scan);
  // `c` is left out as a whole although its version.ini is readable, since just one folder inside
  // it is not.
  EXPECT_EQ(ids_of(**scan), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(capture.sink().contains(
      log::Level::Warn, kTarget,
      "Leaving game folder " + (games_ / "b").string() + " out of the library: Permission denied"));
  EXPECT_TRUE(capture.sink().contains(log::Level::Warn, kTarget,
                                      "Leaving game folder " + (games_ / "c").string() +
                                          " out of the library: General error: Cannot read folder c/data: "
                                          "Permission denied"));
  // Brings `b` back into the index, so the rescan of `c` that follows returns all three games.
  ASSERT_TRUE(one(ids, "b"));
  const auto back = one(ids, "c");
  ASSERT_TRUE(back);
  EXPECT_EQ(ids_of(*back), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(LibraryScan, FailedSaveStillReturnsTheNewRevision) {
  stdfs::create_directories(state_ / "local_library/index.json.tmp/blocker");  // load cannot remove it either
  games_.write("a/game.ovk", "1");
  log::ScopedCapture capture;
  const auto scan = full({"a"});
  ASSERT_TRUE(scan);
  // The caller gets the revision of what was found, whether or not it could be stored.
  EXPECT_EQ(scan->revision, 1u);
  EXPECT_TRUE(
      capture.sink().contains_text("Failed to persist library index " + index_path().string() + ": "));
  EXPECT_FALSE(stdfs::exists(index_path()));
}

// The rename has replaced "index.json" when the folder's flush fails: the index is saved, and the scan says
// so with its own warning rather than "Failed to persist library index".
TEST_F(LibraryScan, AFailedFolderFlushAfterTheRenameStillSavesTheIndex) {
  games_.write("a/game.ovk", "1");
  log::ScopedCapture capture;
  {
    // The inner block ends the refusal of operations before the index is read back below.
    testing::RecordedFileOps ops(state_.path());
    ops.recorder.refuse(platform::FileOp::SyncDir, index_path().parent_path());
    const auto scan = full({"a"});
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan->revision, 1u);
  }
  EXPECT_FALSE(capture.sink().contains_text("Failed to persist library index"));
  EXPECT_TRUE(capture.sink().contains_text("Saved library index " + index_path().string() +
                                           " but failed to flush its folder: Input/output error"));
  EXPECT_EQ(stored().revision, 1u);
  EXPECT_EQ(stored().games.count("a"), 1u);
}

TEST_F(LibraryScan, ScansWaitForTheLibraryLock) {
  games_.write("a/game.ovk", "1");
  // Held by the test thread, so the scan spawned next has to wait for it.
  auto guard = library_scan_lock().try_lock();
  ASSERT_TRUE(guard);
  auto pending = asio::co_spawn(runtime_.executor(), scan_local_library(games_.path(), state_.path(), {"a"}),
                                asio::use_future);
  // A scan that ignored the lock would be expected to finish well within this time.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // Releases the lock; get() then blocks until the scan has run to its end.
  guard.reset();
  EXPECT_EQ(pending.get()->revision, 1u);
}

TEST(GameFromSummary, FillsEveryField) {
  proto::GameSummary s;
  s.id = "g";
  s.name = "G";
  s.size = 5;
  s.downloaded = true;
  s.installed = true;
  s.ovk_version = "20240101";
  // Set on the summary but without a counterpart in `expected`.
  s.manifest_hash = 9;
  s.availability = db::Availability::Ready;
  db::Game expected;
  expected.id = "g";
  expected.name = "G";
  expected.size = 5;
  expected.downloaded = true;
  expected.installed = true;
  expected.availability = db::Availability::Ready;
  // One version in the summary fills both this field and `local_version`.
  expected.ovk_game_version = "20240101";
  expected.local_version = "20240101";
  // This value and the two after it do not come from the summary; they are fixed defaults.
  expected.version = "1.0";
  expected.max_players = 1;
  expected.peer_count = 0;
  EXPECT_EQ(game_from_summary(s), expected);
  s.ovk_version.reset();
  // Without a version both fields are unset, rather than holding an empty string.
  EXPECT_FALSE(game_from_summary(s).ovk_game_version);
  EXPECT_FALSE(game_from_summary(s).local_version);
}

TEST(NextRevision, Saturates) {
  EXPECT_EQ(next_revision(0), 1u);
  // The last value that still moves up by one. Wrapping around after it would give 0, which is
  // lower than all earlier revisions.
  EXPECT_EQ(next_revision(UINT64_MAX - 1), UINT64_MAX);
  EXPECT_EQ(next_revision(UINT64_MAX), UINT64_MAX);
}

}  // namespace
}  // namespace vessiq::peer::library
