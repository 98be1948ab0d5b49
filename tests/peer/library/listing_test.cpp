/*
 * Checks the list of files that a game offers to its peers. The listing walks the game folder,
 * gives paths relative to the folder that holds the games, and puts a folder ahead of its
 * contents. Entries that peers should not or cannot fetch are left out, some with a warning,
 * whereas something that cannot be read or sized fails the whole listing. Most expectations go
 * through lines(), which sorts; the tests about order look at the raw result instead.
 */
#include "peer/library/listing.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "log/capture.hpp"
#include "peer/relative_path.hpp"
#include "support/deep_tree.hpp"
#include "support/permission_bound.hpp"
#include "support/temp_dir.hpp"

namespace vessiq::peer::library {
namespace {

using testing::run_bound_by_permissions;
using testing::TempDir;

// The listing as "D path" / "F path size" lines, sorted (the walk order is the file system's).
std::vector<std::string> lines(const GameFiles& files) {
  std::vector<std::string> out;
  for (const auto& f : files)
    out.push_back(f.is_dir ? "D " + f.relative_path : "F " + f.relative_path + " " + std::to_string(f.size));
  // Sorting puts the "D" lines ahead of the "F" lines, so a comparison through this helper says
  // nothing about the order of the walk.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ListGameFiles, OnlyVersionIni) {
  TempDir dir;
  dir.write("g/version.ini", "20240101");
  const auto files = list_game_files_blocking("g", dir.path());
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 2u);
  // Indexing the raw result works here because the order is certain: the game folder itself comes
  // first with size 0, and it holds a single file.
  EXPECT_EQ((*files)[0], (db::GameFileDescription{"g", "g", true, 0}));
  EXPECT_EQ((*files)[1], (db::GameFileDescription{"g", "g/version.ini", false, 8}));
}

// Reserved names count only directly under the game folder, so g/data/local and its contents stay.
// "local" matches in any case, ".local." is a prefix that needs its second dot (".localfoo"
// stays), and ".quorvin_game_installed" must match in full.
TEST(ListGameFiles, ReservedTopLevelEntriesAreLeftOut) {
  TempDir dir;
  dir.write("g/LOCAL/a", "x");
  dir.write("g/Local/a", "x");
  dir.write("g/data/local/deep", "xy");
  dir.write("g/.local.installing/a", "x");
  dir.write("g/.local.backup", "x");
  dir.write("g/.localfoo", "x");
  dir.write("g/.vessiq/a", "x");
  dir.write("g/.vessiq.json", "x");
  dir.write("g/.version.ini.tmp", "x");
  dir.write("g/.version.ini.discarded", "x");
  dir.write("g/.sync/a", "x");
  dir.write("g/.quorvin_game_installed", "");
  dir.write("g/.quorvin_game_installed_not", "");
  const auto files = list_game_files_blocking("g", dir.path());
  ASSERT_TRUE(files);
  EXPECT_EQ(lines(*files),
            (std::vector<std::string>{"D g", "D g/data", "D g/data/local", "F g/.localfoo 1",
                                      "F g/.quorvin_game_installed_not 0", "F g/data/local/deep 2"}));
}

// A name with a backslash cannot exist on a Windows peer, and a peer's request for it would name another path
// ("g/a\\b" is "g/a/b" there): such entries, at any depth, are left out with a warning.
TEST(ListGameFiles, NamesWithABackslashAreLeftOut) {
  TempDir dir;
  dir.write("g/a\\b", "x");
  // The bad name belongs to a folder, so the file e below it disappears as well, although its own
  // name is fine.
  dir.write("g/data/c\\d/e", "x");
  dir.write("g/data/f", "xy");
  log::ScopedCapture capture;
  const auto files = list_game_files_blocking("g", dir.path());
  ASSERT_TRUE(files);
  EXPECT_EQ(lines(*files), (std::vector<std::string>{"D g", "D g/data", "F g/data/f 2"}));
  EXPECT_TRUE(capture.sink().contains_text(
      "Leaving g/a\\b out of the game's files: a name with a backslash cannot exist on Windows peers"));
  EXPECT_TRUE(capture.sink().contains_text("Leaving g/data/c\\d out of the game's files"));
}

// The same names as above with the other kind: "local" and ".sync" are reserved only as folders,
// ".quorvin_game_installed" only as a file. Sizes 6 and 16 are the lengths of the texts written
// here.
TEST(ListGameFiles, KindsDecideSomeReservedNames) {
  TempDir dir;
  dir.write("g/local", "file named local");
  dir.write("g/.sync", "a file");
  std::filesystem::create_directories(dir / "g/.quorvin_game_installed");
  const auto files = list_game_files_blocking("g", dir.path());
  ASSERT_TRUE(files);
  EXPECT_EQ(lines(*files),
            (std::vector<std::string>{"D g", "D g/.quorvin_game_installed", "F g/.sync 6", "F g/local 16"}));
}

TEST(ListGameFiles, FoldersComeBeforeTheirContents) {
  TempDir dir;
  // One child per level leaves a single possible walk order, so the raw paths can be compared
  // without sorting.
  dir.write("g/a/b/c.bin", "123");
  const auto files = list_game_files_blocking("g", dir.path());
  ASSERT_TRUE(files);
  std::vector<std::string> paths;
  for (const auto& f : *files)
    paths.push_back(f.relative_path);
  EXPECT_EQ(paths, (std::vector<std::string>{"g", "g/a", "g/a/b", "g/a/b/c.bin"}));
}

// A link is listed as a file with its target's size only when the server would serve it: the server resolves
// a requested path with `validate_relative_path` against the game directory and reads a file there.
TEST(ListGameFiles, LinksAreListedOnlyWhenTheyCanBeServed) {
  TempDir dir;
  // The games folder is nested one level down so that outside.bin can lie beyond it and still be
  // inside the temporary directory.
  const auto games = dir / "games";
  dir.write("outside.bin", "123");
  dir.write("games/target.bin", "12345");
  dir.write("games/h/file.bin", "1234");
  dir.write("games/g/x", "");
  dir.write("games/g/data/inner.bin", "1");
  std::filesystem::create_symlink(games / "target.bin", games / "g/game.bin");
  // A relative target counts from the link's own folder: games/g/../h/file.bin is
  // games/h/file.bin, 4 bytes. It belongs to another game but is still listed, because the
  // boundary is the games folder, not the game.
  std::filesystem::create_symlink("../h/file.bin", games / "g/other_game.bin");
  std::filesystem::create_symlink(dir / "outside.bin", games / "g/data/out.bin");
  std::filesystem::create_symlink("../../outside.bin", games / "g/relative_out.bin");
  // This target lies inside the game, but folder links are not followed, so inner.bin appears
  // once, under g/data.
  std::filesystem::create_directory_symlink(games / "g/data", games / "g/linked_dir");
  log::ScopedCapture capture;
  const auto files = list_game_files_blocking("g", games);
  ASSERT_TRUE(files);
  EXPECT_EQ(lines(*files), (std::vector<std::string>{"D g", "D g/data", "F g/data/inner.bin 1",
                                                     "F g/game.bin 5", "F g/other_game.bin 4", "F g/x 0"}));
  // Ties the listing to the server's own check: a path offered here must also resolve there, or
  // peers would ask for files they cannot get.
  for (const auto& file : *files)
    EXPECT_TRUE(validate_relative_path(games, file.relative_path)) << file.relative_path;
  for (const char* left_out : {"g/data/out.bin", "g/relative_out.bin"}) {
    EXPECT_FALSE(validate_relative_path(games, left_out)) << left_out;
    EXPECT_TRUE(capture.sink().contains(
        log::Level::Warn, "vessiq_peer::local_games",
        fmt::format("Leaving {0} out of the game's files: the link cannot be served: Path validation failed: "
                    "{0} escapes the base directory",
                    left_out)))
        << left_out;
  }
  EXPECT_TRUE(capture.sink().contains(
      log::Level::Warn, "vessiq_peer::local_games",
      "Leaving g/linked_dir out of the game's files: the link does not lead to a regular file"));
}

// A game folder deeper than the descriptors the process may hold open (a peer's file list can make one) is
// listed whole, each folder before what it holds, and a link at the bottom that leads out is left out as
// anywhere else.
TEST(ListGameFiles, ListsAFolderDeeperThanTheDescriptorLimit) {
  // A walk that held one descriptor per level would need about 200 and run out at the limit of 64
  // set below.
  constexpr int kDepth = 200;
  TempDir dir;
  const auto games = dir / "games";
  dir.write("outside.bin", "123");
  ASSERT_TRUE(vessiq::testing::make_deep_tree(games / "g", kDepth));
  std::vector<std::string> expected{"D g"};
  std::string folder = "g";
  for (int level = 0; level < kDepth; ++level) {
    expected.push_back("F " + folder + "/f 0");
    // Levels 3, 10, 17 and so on up to 199 carry an extra folder s with one file, so the walk also
    // has to come back from side branches.
    if (level % 7 == 3)
      expected.insert(expected.end(), {"D " + folder + "/s", "F " + folder + "/s/f 0"});
    folder += "/d";
    expected.push_back("D " + folder);
  }
  std::sort(expected.begin(), expected.end());
  // Placed after the loop, when folder names the deepest level: "g" followed by 200 times "/d".
  std::filesystem::create_symlink(dir / "outside.bin", games / folder / "out.bin");
  log::ScopedCapture capture;
  std::optional<ListingResult> files;
  {
    // The block confines the low limit to the listing call, so the checks afterwards do not run
    // under it. The optional outside carries the result out.
    const vessiq::testing::ScopedFdLimit limit(64);
    files = list_game_files_blocking("g", games);
  }
  ASSERT_TRUE(*files) << files->error().to_string();
  EXPECT_EQ(lines(**files), expected);
  std::set<std::string> seen;
  // Order is checked on the raw result: the parent of an entry must already have been seen. Only
  // the game folder itself has no slash and so no parent to look up.
  for (const auto& file : **files) {
    const auto slash = file.relative_path.rfind('/');
    EXPECT_TRUE(slash == std::string::npos || seen.contains(file.relative_path.substr(0, slash)))
        << file.relative_path;
    seen.insert(file.relative_path);
  }
  EXPECT_TRUE(capture.sink().contains_text(
      fmt::format("Leaving {}/out.bin out of the game's files: the link cannot be served", folder)));
}

// A link without a target has no size to report, and this fails the listing, unlike a link that
// leads out of the games folder, which is only left out. The error names the relative path, not
// the absolute one.
TEST(ListGameFiles, BrokenLinkFailsWithFileSizeDetermination) {
  TempDir dir;
  dir.write("g/ok", "1");
  std::filesystem::create_symlink(dir / "missing", dir / "g/broken");
  log::ScopedCapture capture;
  const auto files = list_game_files_blocking("g", dir.path());
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().kind(), LocalGamesError::Kind::FileSizeDetermination);
  EXPECT_EQ(files.error().path(), "g/broken");
  EXPECT_EQ(files.error().to_string(),
            "Failed to determine file size for g/broken: No such file or directory");
  EXPECT_TRUE(capture.sink().contains(log::Level::Error, "vessiq_peer::local_games",
                                      "Failed to read metadata for g/broken: No such file or directory"));
}

TEST(ListGameFiles, MissingGameFolderIsOther) {
  TempDir dir;
  const auto files = list_game_files_blocking("nope", dir.path());
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().kind(), LocalGamesError::Kind::Other);
  EXPECT_EQ(files.error().to_string(),
            "General error: Game directory does not exist: " + (dir / "nope").string());
  // Converting to the general error type must keep the full text, prefix included.
  EXPECT_EQ(files.error().to_error().message(), files.error().to_string());
}

TEST(ListGameFiles, InvalidUtf8NamesAreShownWithReplacementCharacters) {
  TempDir dir;
  // The literal is split because a hex escape takes as many hex digits as follow, and "b" is one
  // of them.
  dir.write(
      "g/a\xff"
      "b",
      "1");
  dir.write("g/.local.\xff", "1");  // not valid UTF-8, so never left out
  const auto files = list_game_files_blocking("g", dir.path());
  ASSERT_TRUE(files);
  // The invalid byte becomes U+FFFD, the bytes EF BF BD, in the listed path, so that path no
  // longer equals the name on disk.
  EXPECT_EQ(lines(*files), (std::vector<std::string>{"D g", "F g/.local.\xEF\xBF\xBD 1",
                                                     "F g/a\xEF\xBF\xBD"
                                                     "b 1"}));
}

// A listing that leaves out what it cannot read would be copied by peers as if whole: it fails and names the
// folder instead.
TEST(ListGameFiles, UnreadableFolderFailsTheListingNamingIt) {
  struct Case {
    const char* closed;
  };
  // Tries a folder deep in the tree and the game folder itself, since opening the root and
  // descending into a child could fail in different ways.
  for (const Case c : {Case{"g/data/closed"}, Case{"g"}}) {
    TempDir dir;
    dir.write("g/data/closed/a", "1");
    dir.write("g/data/open", "1");
    const auto closed = dir / c.closed;
    ::chmod(closed.c_str(), 0);
    std::optional<ListingResult> files;
    // Returns false when the process can bypass the mode even with its overrides dropped, as root
    // may; the listing's result then proves nothing and the test is skipped. The mode is restored
    // right afterwards, before any check can leave the test, so that the temporary directory can
    // be cleaned up.
    const bool bound = run_bound_by_permissions([&] { files = list_game_files_blocking("g", dir.path()); });
    ::chmod(closed.c_str(), 0755);
    if (!bound)
      GTEST_SKIP() << "this process reads folders of mode 0 even with its permission overrides dropped";
    // First that the listing ran at all, then, through the dereference, that it ended in an error.
    ASSERT_TRUE(files);
    ASSERT_FALSE(*files) << c.closed;
    EXPECT_EQ(files->error().kind(), LocalGamesError::Kind::Other);
    EXPECT_EQ(files->error().to_string(),
              fmt::format("General error: Cannot read folder {}: Permission denied", c.closed));
  }
}

// This text stands alone, without the "General error: " prefix that the Other kind puts in front.
TEST(ListGameFiles, GameDirNotSetText) {
  EXPECT_EQ(LocalGamesError::game_dir_not_set().to_string(), "Game directory not set");
}

}  // namespace
}  // namespace vessiq::peer::library
