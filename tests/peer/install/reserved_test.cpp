#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/deep_tree.hpp"
#include "support/install_test_support.hpp"

namespace vessiq::install_test {
namespace {

using ReservedTest = InstallTest;

TEST_F(ReservedTest, PrepareCreatesMissingFolderWithEmptyMarker) {
  const auto folder = root() / ".local.installing";
  ASSERT_TRUE(run(install::prepare_reserved_dir(folder)));
  EXPECT_EQ(snapshot_tree(folder), "F .vessiq_owned []\n");
}

TEST_F(ReservedTest, PrepareEmptiesAnOwnedFolder) {
  make_copy("g", ".local.installing", "old", true);
  write("g/.local.installing/sub/deep.txt", "x");
  write("g/.local.installing/.vessiq_owned", "not empty");
  ASSERT_TRUE(run(install::prepare_reserved_dir(root() / ".local.installing")));
  EXPECT_EQ(snapshot_tree(root() / ".local.installing"), "F .vessiq_owned []\n");
}

TEST_F(ReservedTest, PrepareRefusesMarkerlessFolders) {
  make_copy("g", "plain", "mine", false);
  make_copy("g", "dir-marker", "mine", false);
  fs::create_directories(root() / "dir-marker" / ".vessiq_owned");
  write("g/a-file", "data");
  for (const char* name : {"plain", "dir-marker", "a-file"}) {
    SCOPED_TRACE(name);
    const auto folder = root() / name;
    const auto before = snapshot_tree(root());
    const auto result = run(install::prepare_reserved_dir(folder));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain(), "refusing to reuse markerless directory " + folder.string());
    EXPECT_EQ(snapshot_tree(root()), before);
  }
}

TEST_F(ReservedTest, BackupSlot) {
  const auto backup = root() / ".local.backup";
  ASSERT_TRUE(run(install::ensure_backup_slot(backup)));
  EXPECT_FALSE(fs::exists(backup));

  make_copy("g", ".local.backup", "old", true);
  ASSERT_TRUE(run(install::ensure_backup_slot(backup)));
  EXPECT_FALSE(fs::exists(backup));

  make_copy("g", ".local.backup", "user", false);
  const auto result = run(install::ensure_backup_slot(backup));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(), "refusing to replace markerless backup " + backup.string());
  EXPECT_EQ(snapshot_tree(backup), "F who.txt [user]\n");
}

TEST_F(ReservedTest, RestoreBackup) {
  make_copy("g", "local", "current", false);
  ASSERT_TRUE(run(install::restore_backup(root())));
  EXPECT_EQ(testing::read_text(root() / "local" / "who.txt"), "current");

  make_copy("g", ".local.backup", "previous", true);
  ASSERT_TRUE(run(install::restore_backup(root())));
  EXPECT_EQ(snapshot_tree(root() / "local"), "F .vessiq_owned []\nF who.txt [previous]\n");
  EXPECT_FALSE(fs::exists(root() / ".local.backup"));

  fs::remove_all(root() / "local");
  make_copy("g", ".local.backup", "only", false);
  ASSERT_TRUE(run(install::restore_backup(root())));
  EXPECT_EQ(snapshot_tree(root() / "local"), "F who.txt [only]\n");
}

TEST_F(ReservedTest, DirExistsFollowsLinks) {
  write("g/file", "");
  fs::create_directories(root() / "dir");
  fs::create_directory_symlink(root() / "dir", root() / "link-to-dir");
  fs::create_directory_symlink(root() / "nowhere", root() / "dangling");
  EXPECT_TRUE(install::dir_exists(root() / "dir"));
  EXPECT_TRUE(install::dir_exists(root() / "link-to-dir"));
  EXPECT_FALSE(install::dir_exists(root() / "file"));
  EXPECT_FALSE(install::dir_exists(root() / "dangling"));
  EXPECT_FALSE(install::dir_exists(root() / "missing"));
}

// A removal cut short must leave an owned folder, so the marker goes last.
TEST_F(ReservedTest, RemovalKeepsLinkTargetsAndMissingIsSuccess) {
  write("outside/keep.txt", "keep");
  make_copy("g", ".local.backup", "old", true);
  fs::create_directory_symlink(game_dir() / "outside", root() / ".local.backup" / "link");
  ASSERT_TRUE(run(install::remove_dir_if_exists(root() / ".local.backup")));
  EXPECT_FALSE(fs::exists(root() / ".local.backup"));
  EXPECT_EQ(testing::read_text(game_dir() / "outside" / "keep.txt"), "keep");
  EXPECT_TRUE(run(install::remove_dir_if_exists(root() / ".local.backup")));
}

// An archive can unpack a tree deeper than the descriptors the process may hold open; its staging folder or
// backup must still go, or every later install of the game fails on it.
TEST_F(ReservedTest, RemovesAFolderDeeperThanTheDescriptorLimit) {
  const auto folder = root() / ".local.backup";
  make_copy("g", ".local.backup", "old", true);
  ASSERT_TRUE(testing::make_deep_tree(folder / "deep", 200));
  {
    const testing::ScopedFdLimit limit(64);
    const auto removed = run(install::remove_dir_if_exists(folder));
    ASSERT_TRUE(removed) << removed.error().chain();
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
}

// The marker proves that the launcher made a folder. A link of that name (an archive can make one) is no
// marker, and writing the marker replaces it without touching what it points to; a FIFO is replaced too,
// without the open blocking on it.
TEST_F(ReservedTest, TheMarkerIsNeitherCountedNorWrittenThroughALink) {
  const auto outside = write("outside/passwd", "root:x:0:0");
  const auto folder = root() / ".local.backup";
  make_copy("g", ".local.backup", "old", false);
  fs::create_symlink(outside, folder / ".vessiq_owned");
  EXPECT_FALSE(install::is_owned(folder));
  ASSERT_TRUE(run(install::write_owned_marker(folder)));
  EXPECT_EQ(snapshot_tree(folder), "F .vessiq_owned []\nF who.txt [old]\n");
  EXPECT_EQ(testing::read_text(outside), "root:x:0:0");

  fs::remove(folder / ".vessiq_owned");
  ASSERT_EQ(::mkfifo((folder / ".vessiq_owned").c_str(), 0644), 0);
  EXPECT_FALSE(install::is_owned(folder));
  ASSERT_TRUE(run(install::write_owned_marker(folder)));
  EXPECT_TRUE(install::is_owned(folder));
}

// A reserved folder that is itself a link gets no marker: nothing is created in the folder it points to.
TEST_F(ReservedTest, ALinkedFolderIsLeftUnmarked) {
  make_copy("elsewhere", "copy", "mine", false);
  fs::create_directories(root());
  fs::create_directory_symlink(root("elsewhere") / "copy", root() / ".local.backup");
  ASSERT_TRUE(run(install::write_owned_marker(root() / ".local.backup")));
  EXPECT_EQ(snapshot_tree(root("elsewhere")), "D copy\nF copy/who.txt [mine]\n");
}

}  // namespace
}  // namespace vessiq::install_test
