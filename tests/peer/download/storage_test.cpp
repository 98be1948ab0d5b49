/*
 * Checks what the download storage code leaves on disk, using real files below the fixture's game
 * directory. One half lays out a game folder, discards the download and looks at what remains,
 * including after a refused removal and with roots that must not be touched. The other half
 * preallocates a file list and checks sizes, contents and error texts. Where the order of removals
 * or a failing removal matters, RecordedFileOps logs the operations or refuses one, and it is set
 * up before the discard runs.
 */
#include "peer/download/storage.hpp"

#include <gtest/gtest.h>

#include "download_test_support.hpp"
#include "log/capture.hpp"
#include "support/file_ops.hpp"

namespace vessiq::peer::download::testing {
namespace {

using vessiq::testing::read_text;
using StorageTest = DownloadTest;

// Lists only the top level, by name. A symlink appears under its own name, so a link left behind
// would show up in the comparison.
std::set<std::string> entries(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder))
    out.insert(entry.path().filename().string());
  return out;
}

TEST_F(StorageTest, DiscardKeepsOnlyTheInstalledCopyAndTheReservedEntries) {
  const auto root = game_dir() / "G";
  for (const char* name :
       {"LOCAL/x", ".sync", ".local.backup/y", ".local.installing/.vessiq_owned", "local.txt", ".localx",
        "version.ini", ".version.ini.tmp", ".version.ini.discarded", ".version.ini.downloading", "data/a.ovk",
        "a.ovk", ".local"})
    dir_.write(std::string("games/G/") + name, "x");
  dir_.write("outside/target", "keep me");
  // Links must be removed as links. Following link-to-dir would delete the target outside the game
  // folder, which is read back below.
  fs::create_symlink(dir_ / "outside/target", root / "link-to-file");
  fs::create_symlink(dir_ / "outside", root / "link-to-dir");
  ASSERT_TRUE(run(discard_download_payload(game_dir(), "G")));
  EXPECT_EQ(entries(root), (std::set<std::string>{"LOCAL", ".sync", ".local.backup", ".local.installing"}));
  EXPECT_EQ(read_text(dir_ / "outside/target"), "keep me");
  EXPECT_EQ(read_text(root / "LOCAL/x"), "x");
}

// With no reserved entry inside, the emptied game folder is removed as well.
TEST_F(StorageTest, DiscardOfAFreshDownloadLeavesNoRoot) {
  dir_.write("games/G/data/a.bin", "partial");
  dir_.write("games/G/.version.ini.tmp", "");
  ASSERT_TRUE(run(discard_download_payload(game_dir(), "G")));
  EXPECT_FALSE(fs::exists(game_dir() / "G"));
  EXPECT_TRUE(run(discard_download_payload(game_dir(), "G")));  // a missing root is no error
}

// The download marker goes last, so that a discard cut short keeps it and the next start finishes the
// discard.
TEST_F(StorageTest, TheDownloadMarkerIsRemovedLast) {
  dir_.write("games/G/.version.ini.downloading", "");
  // Sixteen payload files make it unlikely that the marker comes last merely by the order in which
  // the folder is listed.
  for (int i = 0; i < 16; ++i)
    dir_.write(fmt::format("games/G/{}.ovk", i), "partial");
  vessiq::testing::RecordedFileOps ops(game_dir());
  ASSERT_TRUE(run(discard_download_payload(game_dir(), "G")));
  const auto done = ops.recorder.ops();
  // Also keeps the index size() - 2 below from wrapping around on a short log.
  ASSERT_GE(done.size(), 3u);
  EXPECT_EQ(done[done.size() - 2], "remove G/.version.ini.downloading");
  EXPECT_EQ(done.back(), "remove-dir G");
  EXPECT_FALSE(fs::exists(game_dir() / "G"));
}

// A discard cut short keeps the marker, and the discard of an interrupted download finishes it.
TEST_F(StorageTest, AnInterruptedDiscardIsFinishedLater) {
  dir_.write("games/G/.version.ini.downloading", "");
  dir_.write("games/G/a.ovk", "partial");
  {
    // The refusal is confined to this block, so the later discard can remove a.ovk.
    vessiq::testing::RecordedFileOps ops(game_dir());
    ops.recorder.refuse(platform::FileOp::RemoveFile, game_dir() / "G/a.ovk");
    EXPECT_FALSE(run(discard_download_payload(game_dir(), "G")));
  }
  EXPECT_TRUE(fs::exists(game_dir() / "G/.version.ini.downloading"));
  const auto discarded = run(discard_interrupted_download(game_dir(), "G"));
  // Two checks: the call succeeded, and the value it returned is true.
  ASSERT_TRUE(discarded && *discarded);
  EXPECT_FALSE(fs::exists(game_dir() / "G"));
}

TEST_F(StorageTest, DiscardRefusals) {
  dir_.write("elsewhere/G/a.bin", "keep");
  fs::create_symlink(dir_ / "elsewhere/G", game_dir() / "G");
  dir_.write("games/F", "a file");
  EXPECT_EQ(run(discard_download_payload(game_dir(), "G")).error().chain(),
            fmt::format("refusing to discard cancelled download through symlink root {}",
                        (game_dir() / "G").string()));
  EXPECT_EQ(run(discard_download_payload(game_dir(), "F")).error().chain(),
            fmt::format("refusing to discard cancelled download from non-directory root {}",
                        (game_dir() / "F").string()));
  // As a game id, ".." would lead out of the game directory to the folder that also holds
  // elsewhere.
  EXPECT_FALSE(run(discard_download_payload(game_dir(), "..")));
  EXPECT_EQ(read_text(dir_ / "elsewhere/G/a.bin"), "keep");
  EXPECT_TRUE(fs::exists(game_dir() / "F"));
}

// The sentinel path is passed separately and skipped although the list contains it. Missing parent
// folders such as G/sub are created on the way.
TEST_F(StorageTest, PreallocationGivesEveryFileItsLengthButNotTheSentinel) {
  log::ScopedCapture capture;
  dir_.write("games/G/old.bin", "an older, longer content");
  const std::vector files{file("G", "G/version.ini", 8), file("G", "G/d/e", 0, true),
                          file("G", "G/sub/a.bin", 3 * kMiB), file("G", "G/old.bin", 4),
                          file("G", "G/empty", 0)};
  ASSERT_TRUE(run(preallocate_files(game_dir(), "G", files, "G/version.ini")));
  EXPECT_FALSE(fs::exists(game_dir() / "G/version.ini"));
  EXPECT_TRUE(fs::is_directory(game_dir() / "G/d/e"));
  EXPECT_EQ(fs::file_size(game_dir() / "G/sub/a.bin"), 3 * kMiB);
  // The old content must be gone, not just cut: shortening the file to 4 bytes would leave "an o"
  // instead of zeros.
  EXPECT_EQ(read_text(game_dir() / "G/old.bin"), std::string(4, '\0'));
  EXPECT_EQ(fs::file_size(game_dir() / "G/empty"), 0u);
  EXPECT_TRUE(capture->contains(log::Level::Debug, "vessiq_peer::download::storage",
                                "Pre-allocated file G/sub/a.bin with 3145728 bytes"));
  // Syncing the same list must accept that the sentinel file does not exist.
  EXPECT_TRUE(run(sync_downloaded_files(game_dir(), "G", files, "G/version.ini")));
}

// A failure names the entry being made: the system's own text ("Not a directory") says nothing of which.
TEST_F(StorageTest, PreallocationFailuresNameTheEntry) {
  dir_.write("games/G/taken/x", "a folder where the list has a file");
  const std::string long_name = "G/" + std::string(300, 'n');
  struct Case {
    std::vector<db::GameFileDescription> files;
    std::string error;
  };
  // The cases share one game folder, so each uses names of its own. In the first two, the earlier
  // entry creates a file exactly where the later one needs a folder. The 300-character name
  // exceeds the 255 bytes that common Linux file systems allow.
  const std::vector<Case> cases{
      {{file("G", "G/a", 1), file("G", "G/a/b", 1)}, "failed to create the folder of G/a/b: Not a directory"},
      {{file("G", "G/c", 1), file("G", "G/c/d", 0, true)}, "failed to create folder G/c/d: Not a directory"},
      {{file("G", "G/taken", 1)}, "failed to create file G/taken: Is a directory"},
      {{file("G", long_name, 1)}, "failed to create file " + long_name + ": File name too long"},
  };
  for (const auto& c : cases) {
    const auto made = run(preallocate_files(game_dir(), "G", c.files, "G/version.ini"));
    ASSERT_FALSE(made) << c.error;
    EXPECT_EQ(made.error().chain(), c.error);
  }
}

}  // namespace
}  // namespace vessiq::peer::download::testing
