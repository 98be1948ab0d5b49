#include "platform/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/fs_posix_detail.hpp"
#include "support/deep_tree.hpp"
#include "support/file_ops.hpp"
#include "support/temp_dir.hpp"

namespace vessiq::platform {
namespace {

using vessiq::testing::read_text;
using vessiq::testing::TempDir;

TEST(SameDirText, ComparesComponentsByText) {
  struct Case {
    std::string_view a, b;
    bool same;
  };
  // As the file system reads them: a backslash is part of a name.
  const Case cases[] = {
      {"/lib/a\\b", "/lib/a/b", false},
      {"/lib/a\\b\\", "/lib/a\\b", false},
      {"/lib/a\\b/", "/lib/a\\b", true},
      {"C:/games", "C:/Games", false},
      {"/srv//games/./lan/", "/srv/games/lan", true},
      {"./games", "games", false},
      {"/games", "games", false},
      {"/games/../games", "/games", false},
      {"", "", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(same_dir_text(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(AtomicWrite, ReplacesTargetAndLeavesNoTemporary) {
  TempDir dir;
  const auto target = dir.write("index.json", "old");

  ASSERT_TRUE(write_atomic(target, "new content"));

  EXPECT_EQ(read_text(target), "new content");
  EXPECT_EQ(temp_path_for(target).filename(), "index.json.tmp");
  EXPECT_FALSE(fs::exists(temp_path_for(target)));
}

TEST(AtomicWrite, FailedRenameKeepsOldContent) {
  TempDir dir;
  // A folder in the target's place makes the rename fail after the temporary file was written.
  const auto target = dir / "state";
  dir.write("state/keep.txt", "old");

  const auto result = write_atomic(target, "new");

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), std::errc::is_a_directory);
  EXPECT_EQ(read_text(target / "keep.txt"), "old");
  EXPECT_EQ(read_text(temp_path_for(target)), "new");
}

TEST(AtomicWrite, MissingFolderIsAnOsError) {
  TempDir dir;
  const auto result = write_atomic(dir / "missing" / "x.json", "{}");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_not_found());
  EXPECT_EQ(result.error().chain(), "No such file or directory");
}

TEST(RemoveAllNoFollow, RemovesLinksButNotTheirTargets) {
  TempDir outside;
  const auto precious = outside.write("precious/data.bin", "keep me");
  TempDir tree;
  tree.write("game/a/b/file.txt", "x");
  ASSERT_TRUE(make_symlink(outside / "precious", tree / "game/a/link_to_dir"));
  ASSERT_TRUE(make_symlink(precious, tree / "game/link_to_file"));
  ASSERT_TRUE(make_symlink(outside / "precious", tree / "root_link"));

  ASSERT_TRUE(remove_all_nofollow(tree / "game"));
  ASSERT_TRUE(remove_all_nofollow(tree / "root_link"));

  EXPECT_FALSE(fs::exists(tree / "game"));
  EXPECT_FALSE(fs::is_symlink(tree / "root_link"));
  EXPECT_EQ(read_text(precious), "keep me");
  EXPECT_TRUE(remove_all_nofollow(tree / "never-there"));
}

// A tree deeper than the descriptors the process may hold open (an archive or a peer can make one) is
// removed all the same; a link at the bottom still goes without its target.
TEST(RemoveAllNoFollow, RemovesATreeDeeperThanTheDescriptorLimit) {
  TempDir outside;
  const auto precious = outside.write("precious.bin", "keep me");
  TempDir tree;
  ASSERT_TRUE(vessiq::testing::make_deep_tree(tree / "game", 200));
  ASSERT_TRUE(make_symlink(outside.path(), tree / "game/d/d/d/link"));
  {
    const vessiq::testing::ScopedFdLimit limit(64);
    const auto removed = remove_all_nofollow(tree / "game");
    ASSERT_TRUE(removed) << removed.error().chain();
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree / "game")));
  EXPECT_EQ(read_text(precious), "keep me");
}

TEST(Listing, ReportsEntriesOwnTypesAndRawNames) {
  TempDir dir;
  dir.write("g/file.ovk", "12345");
  fs::create_directory(dir / "g/local");
  ASSERT_TRUE(make_symlink(dir / "g/local", dir / "g/link"));
  const std::string bad_utf8 = "bad\xff";
  dir.write("g/" + bad_utf8, "");

  auto entries = list_dir(dir / "g").value();
  std::ranges::sort(entries, {}, &DirEntry::name);

  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].name, bad_utf8);
  EXPECT_EQ(entries[1].name, "file.ovk");
  EXPECT_EQ(entries[1].type, FileType::Regular);
  EXPECT_EQ(entries[2].type, FileType::Symlink);
  EXPECT_EQ(entries[3].type, FileType::Directory);
  EXPECT_EQ(lstat(dir / "g/link")->type, FileType::Symlink);
  EXPECT_EQ(stat(dir / "g/link")->type, FileType::Directory);
  EXPECT_EQ(stat(dir / "g/file.ovk")->size, 5u);
  EXPECT_EQ(canonicalize(dir / "g/link").value(), canonicalize(dir / "g/local").value());
}

// On a file system that gives no type in the listing (d_type unknown), the type comes from fstatat: an entry
// that vanished meanwhile is left out, and any other failure ends the listing instead of passing the entry
// off as "Other" for every caller to skip.
TEST(Listing, AnEntryWhoseTypeCannotBeReadIsAnError) {
  TempDir dir;
  dir.write("g/file", "x");
  fs::create_directory(dir / "g/sub");
  const int fd = ::open((dir / "g").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(detail::entry_type(fd, "file", DT_UNKNOWN).value(), FileType::Regular);
  EXPECT_EQ(detail::entry_type(fd, "sub", DT_UNKNOWN).value(), FileType::Directory);
  EXPECT_EQ(detail::entry_type(fd, "gone", DT_UNKNOWN).value(), std::nullopt);
  const auto unreadable = detail::entry_type(fd, std::string(300, 'n').c_str(), DT_UNKNOWN);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().code(), std::errc::filename_too_long);
  EXPECT_EQ(detail::entry_type(fd, "anything", DT_FIFO).value(), FileType::Other);
  ::close(fd);

  auto names = list_dir_names(dir / "g").value();
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"file", "sub"}));
}

// The one marker file a folder may hold is never opened through a link or a FIFO, and never created inside
// a folder that is itself a link.
TEST(Files, CreateEmptyFileNoFollow) {
  TempDir dir;
  const auto outside = dir.write("outside", "precious");
  fs::create_directory(dir / "folder");
  ASSERT_TRUE(make_symlink(outside, dir / "folder/marker"));
  ASSERT_TRUE(create_empty_file_nofollow(dir / "folder", "marker"));
  EXPECT_EQ(lstat(dir / "folder/marker")->type, FileType::Regular);
  EXPECT_EQ(read_text(outside), "precious");

  dir.write("folder/marker", "old");
  ASSERT_TRUE(create_empty_file_nofollow(dir / "folder", "marker"));
  EXPECT_EQ(read_text(dir / "folder/marker"), "");

  fs::remove(dir / "folder/marker");
  ASSERT_EQ(::mkfifo((dir / "folder/marker").c_str(), 0644), 0);
  ASSERT_TRUE(create_empty_file_nofollow(dir / "folder", "marker"));
  EXPECT_EQ(lstat(dir / "folder/marker")->type, FileType::Regular);

  ASSERT_TRUE(make_symlink(dir / "folder", dir / "linked"));
  fs::remove(dir / "folder/marker");
  const auto through_link = create_empty_file_nofollow(dir / "linked", "marker");
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().code(), std::errc::not_a_directory);
  EXPECT_FALSE(fs::exists(dir / "folder/marker"));

  fs::create_directory(dir / "folder/dir");
  EXPECT_FALSE(create_empty_file_nofollow(dir / "folder", "dir"));
}

// The file reaches the disk before the rename, and the rename before the write counts as done.
TEST(AtomicWrite, FlushesTheFileThenRenamesThenFlushesTheFolder) {
  TempDir dir;
  const auto target = dir.write("state/index.json", "old");
  std::vector<std::string> ops;
  {
    testing::RecordedFileOps recorded(dir.path());
    ASSERT_TRUE(write_atomic(target, "new"));
    ops = recorded.recorder.ops();
  }
  EXPECT_EQ(ops,
            (std::vector<std::string>{"create state/index.json.tmp", "sync state/index.json.tmp",
                                      "rename state/index.json.tmp -> state/index.json", "sync-dir state"}));
}

TEST(Files, WriteWithoutTruncationSetLenAndRemoveDirIfEmpty) {
  TempDir dir;
  const auto path = dir.write("f.bin", "abcdef");
  {
    auto file = File::open_write(path).value();
    ASSERT_TRUE(file.write_at(2, std::as_bytes(std::span("XY", 2))));
    ASSERT_TRUE(file.set_len(10));
    ASSERT_TRUE(file.sync());
  }
  EXPECT_EQ(read_text(path), std::string("abXYef\0\0\0\0", 10));

  ASSERT_TRUE(create_dir_all(dir / "a/b/c"));
  EXPECT_TRUE(create_dir_all(dir / "a/b/c"));
  EXPECT_EQ(remove_dir_if_empty(dir / "a/b").value(), false);
  EXPECT_EQ(remove_dir_if_empty(dir / "a/b/c").value(), true);
  EXPECT_FALSE(fs::exists(dir / "a/b/c"));
}

// Parts go to the file one after another from the offset, whatever their count and sizes (empty ones
// among them, more parts than one system call takes); the bytes before the offset stay.
TEST(Files, WritePartsAtPutsEveryPartInItsPlace) {
  struct Case {
    std::size_t parts;
    std::size_t size;  // of part i: (i * size) % 5000, so some are empty
  };
  for (const Case c : {Case{1, 3000}, Case{3, 1}, Case{200, 37}, Case{1000, 4099}}) {
    TempDir dir;
    const auto path = dir.write("f.bin", "hea");
    std::vector<std::string> parts;
    std::string expected = "hea";
    for (std::size_t i = 0; i < c.parts; ++i) {
      std::string part((i * c.size) % 5000, static_cast<char>('a' + i % 26));
      expected += part;
      parts.push_back(std::move(part));
    }
    {
      auto file = File::open_write(path).value();
      ASSERT_TRUE(file.write_parts_at(3, parts)) << c.parts;
    }
    EXPECT_EQ(read_text(path), expected) << c.parts << " parts";
  }
  TempDir dir;
  const auto path = dir.write("r.bin", "x");
  auto read_only = File::open_read(path).value();
  const std::vector<std::string> one{"y"};
  const auto refused = read_only.write_parts_at(0, one);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().chain().find("Bad file descriptor"), std::string::npos)
      << refused.error().chain();
}

}  // namespace
}  // namespace vessiq::platform
