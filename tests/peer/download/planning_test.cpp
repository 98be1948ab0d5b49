/*
 * Checks the steps a download is built from, each on its own: the plan made from a file list, the
 * in-memory sentinel for version.ini, the preparation and sweeping of the game folder, and the
 * confinement of paths. Planning and the textual path check need no disk; the others work in the
 * fixture's temporary game directory. Error texts are mostly compared in full, so a change of
 * wording breaks these tests.
 */
#include "peer/download/planning.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "download_test_support.hpp"
#include "json/debug_format.hpp"
#include "log/capture.hpp"
#include "peer/download/paths.hpp"
#include "peer/download/version_ini.hpp"

namespace vessiq::peer::download::testing {
namespace {

using vessiq::testing::read_text;
using PlanTest = DownloadTest;

std::vector<std::string> paths(const DownloadPlan& plan) {
  std::vector<std::string> out;
  for (const auto& entry : plan.files)
    out.push_back(entry.relative_path);
  return out;
}

// Five entries become three. The backslash and slash spellings of a path count as one entry, and
// its first mention decides the position. "G1/sub/version.ini" stays an ordinary file because it
// is not at the root.
TEST(Plan, RepeatedEntriesKeepTheFirstPositionWithForwardSlashes) {
  auto plan = plan_download("G1", {file("G1", "G1/version.ini", 8), file("G1", "G1\\data\\a.bin", 5),
                                   file("G1", "G1\\version.ini", 8), file("G1", "G1/data/a.bin", 5),
                                   file("G1", "G1/sub/version.ini", 3)});
  ASSERT_TRUE(plan) << plan.error().chain();
  EXPECT_EQ(paths(*plan),
            (std::vector<std::string>{"G1/version.ini", "G1/data/a.bin", "G1/sub/version.ini"}));
  EXPECT_EQ(plan->version_ini, file("G1", "G1/version.ini", 8));
}

TEST(Plan, ErrorTable) {
  struct Case {
    std::vector<db::GameFileDescription> files;
    std::string error;
  };
  // A repeated path is a conflict when size or kind differs, even if the spelling of the
  // separators does too. The sentinel's name is case-sensitive and must sit directly below the
  // game's folder; one in a second game's folder is counted as well, which gives "found 2".
  const std::vector<Case> cases{
      {{file("G1", "G1\\data\\a.bin", 5), file("G1", "G1/data/a.bin", 6), file("G1", "G1/version.ini", 8)},
       "conflicting duplicate file descriptor for G1/data/a.bin"},
      {{file("G1", "G1/version.ini", 8), file("G1", "G1\\version.ini", 9)},
       "conflicting duplicate file descriptor for G1/version.ini"},
      {{file("G1", "G1/data", 0, true), file("G1", "G1/data", 0, false), file("G1", "G1/version.ini", 8)},
       "conflicting duplicate file descriptor for G1/data"},
      {{file("G1", "G1/a", 1)}, "expected exactly one root-level version.ini sentinel for G1, found 0"},
      {{file("G1", "G1/Version.ini", 8)},
       "expected exactly one root-level version.ini sentinel for G1, found 0"},
      {{file("G1", "G1/sub/version.ini", 8)},
       "expected exactly one root-level version.ini sentinel for G1, found 0"},
      {{file("G1", "G1/version.ini", 8), file("G2", "G2/version.ini", 8)},
       "expected exactly one root-level version.ini sentinel for G1, found 2"},
  };
  for (const auto& c : cases) {
    auto plan = plan_download("G1", c.files);
    ASSERT_FALSE(plan) << c.error;
    EXPECT_EQ(plan.error().chain(), c.error);
  }
}

TEST(Sentinel, MakeTable) {
  EXPECT_EQ(VersionIniSentinel::make(file("G1", "G1/version.ini", 8, true)).error().chain(),
            "version.ini sentinel cannot be a directory");
  EXPECT_EQ(VersionIniSentinel::make(file("G1", "G1/version.ini", kMaxVersionIniSize + 1)).error().chain(),
            "version.ini sentinel of 65537 bytes exceeds the limit of 65536 bytes");
  // A sentinel without bytes is valid, so zero must not be treated as missing.
  auto empty = VersionIniSentinel::make(file("G1", "G1/version.ini", 0));
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)->size(), 0u);
}

TEST_F(PlanTest, SentinelChunksLandAtTheirOffsetAndNeverBeyond) {
  auto sentinel = *VersionIniSentinel::make(file("G", "G/version.ini", 8));
  // The later half is written first: "0101" at 4 and "2024" at 0 make "20240101", so chunks may
  // arrive in any order.
  EXPECT_TRUE(run(sentinel->write_chunk(4, "0101")));
  EXPECT_TRUE(run(sentinel->write_chunk(0, "2024")));
  // 6 + 3 = 9 runs past the 8-byte buffer.
  EXPECT_EQ(run(sentinel->write_chunk(6, "xyz")).error().chain(),
            "version.ini chunk exceeds buffer: end 9, buffer 8");
  // Here offset plus length would wrap round to 0 and pass a plain bounds check, so the overflow
  // needs its own test.
  EXPECT_EQ(run(sentinel->write_chunk(UINT64_MAX, "x")).error().chain(), "version.ini chunk offset overflow");
  // The unchanged last two characters show that the refused "xyz" was not written in part.
  EXPECT_EQ(run(sentinel->contents()), "20240101");
}

TEST_F(PlanTest, CommitWritesVersionIniAndRemovesTheDiscardedOne) {
  const auto root = game_dir() / "G";
  dir_.write("games/G/.version.ini.discarded", "19990101");
  auto sentinel = *VersionIniSentinel::make(file("G", "G/version.ini", 8));
  ASSERT_TRUE(run(sentinel->write_chunk(0, "20240101")));
  ASSERT_TRUE(run(sentinel->commit(root)));
  EXPECT_EQ(read_text(root / "version.ini"), "20240101");
  EXPECT_FALSE(fs::exists(root / ".version.ini.discarded"));
  EXPECT_FALSE(fs::exists(root / ".version.ini.tmp"));
  // Without a discarded file, and with an empty sentinel.
  auto empty = *VersionIniSentinel::make(file("G", "G/version.ini", 0));
  // version.ini already exists from the first commit, so this one also shows that an existing file
  // is replaced.
  ASSERT_TRUE(run(empty->commit(root)));
  EXPECT_EQ(read_text(root / "version.ini"), "");
}

TEST_F(PlanTest, CommitFailsOnADirectoryNamedVersionIni) {
  const auto root = game_dir() / "G";
  fs::create_directories(root / "version.ini");
  auto sentinel = *VersionIniSentinel::make(file("G", "G/version.ini", 1));
  EXPECT_FALSE(run(sentinel->commit(root)));
}

TEST_F(PlanTest, PrepareSetsAnEarlierVersionIniAsideAndSweepRemovesLeftovers) {
  // The capture has to start before the first call, because the check for no records covers the
  // preparation and both sweeps.
  log::ScopedCapture capture;
  const auto root = game_dir() / "G";
  dir_.write("games/G/version.ini", "19990101");
  dir_.write("games/G/.version.ini.tmp", "partial");
  ASSERT_TRUE(run(prepare_game_root(root)));
  // The old version.ini is moved aside before any download begins, so it cannot vouch for files
  // that are about to change. The partial temporary file is simply removed.
  EXPECT_FALSE(fs::exists(root / "version.ini"));
  EXPECT_FALSE(fs::exists(root / ".version.ini.tmp"));
  EXPECT_EQ(read_text(root / ".version.ini.discarded"), "19990101");

  run(sweep_version_ini_leftovers(root));
  EXPECT_FALSE(fs::exists(root / ".version.ini.discarded"));
  run(sweep_version_ini_leftovers(root));  // nothing left: nothing logged
  EXPECT_TRUE(capture->records().empty());

  // A directory named "version.ini" stays; a fresh root is created.
  fs::create_directories(root / "version.ini");
  ASSERT_TRUE(run(prepare_game_root(root)));
  EXPECT_TRUE(fs::is_directory(root / "version.ini"));
  // The parent folder "fresh" is missing too, so preparation must create the whole path.
  ASSERT_TRUE(run(prepare_game_root(game_dir() / "fresh" / "G")));
  EXPECT_TRUE(fs::is_directory(game_dir() / "fresh" / "G"));
}

TEST(Paths, ConfinementTable) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view path;
    bool allowed;
  };
  // Names are compared without regard to case, and trailing dots or spaces do not disguise them.
  // "local" is reserved only directly below the game's folder, so "G/sub/local/x" passes, while
  // ".vessiq_owned" is refused deeper down too. "GG/x" shows that the first component must match
  // as a whole. The last entry needs the `sv` suffix: without it the view would end at the NUL and
  // read "G/a".
  const Case cases[] = {
      {"G/version.ini", true},
      {"G/data/a.bin", true},
      {"G\\data\\a.bin", true},
      {"G", true},
      {"G/local.txt", true},
      {"G/.localx", true},
      {"G/sub/local/x", true},
      {"G/sub/.local.backup", true},
      {"G/sub/version.ini", true},
      {"H/x", false},
      {"G/local/x", false},
      {"G/LOCAL/x", false},
      {"G\\local\\x", false},
      {"G/local", false},
      {"G/Local./x", false},
      {"G/local /x", false},
      {"G/./local/x", false},
      {"G//local/x", false},
      {"G/../H/x", false},
      {"/G/x", false},
      {"/etc/passwd", false},
      {"C:/G/x", false},
      {"G/.local.installing/x", false},
      {"G/.LOCAL.backup", false},
      {"G/.version.ini.tmp", false},
      {"G/.version.ini.discarded", false},
      {"G/Version.ini", false},
      {"G/version.ini.", false},
      {"G/sub/.vessiq_owned", false},
      {"G/", false},
      {"", false},
      {"GG/x", false},
      {"G/a\0b"sv, false},
  };
  for (const auto& c : cases) {
    auto checked = check_game_path("G", c.path);
    EXPECT_EQ(static_cast<bool>(checked), c.allowed) << c.path;
    if (!checked) {
      EXPECT_TRUE(checked.error().message().starts_with(
          fmt::format("refusing to download {} for game G: ", json::bounded_text(c.path))));
    }
  }
  // The path is built from the id itself, so it matches its game and the refusal has to come from
  // the id.
  for (const std::string_view id : {"", ".", "..", "a/b", "a\\b"})
    EXPECT_FALSE(check_game_path(id, fmt::format("{}/x", id))) << id;
}

TEST_F(PlanTest, LinksInsideTheGameFolderStayInsideIt) {
  const auto root = game_dir() / "G";
  fs::create_directories(root / "sub");
  fs::create_directories(root / "local");
  fs::create_directories(game_dir() / "H");
  // Relative link targets are resolved from the folder that holds the link, so "../H" leads to the
  // neighbouring game.
  fs::create_symlink("sub", root / "inner");
  fs::create_symlink("../H", root / "other");
  fs::create_symlink("local", root / "installed");
  auto inner = resolve_game_path(game_dir(), "G", "G/inner/x");
  ASSERT_TRUE(inner) << inner.error().chain();
  // Only the folder is made canonical, as "x" does not exist.
  EXPECT_EQ(*inner, fs::canonical(root / "sub") / "x");
  EXPECT_FALSE(resolve_game_path(game_dir(), "G", "G/other/x"));
  // "installed" is not a reserved name; only following the link shows that it leads into "local".
  EXPECT_FALSE(resolve_game_path(game_dir(), "G", "G/installed/x"));
}

}  // namespace
}  // namespace vessiq::peer::download::testing
