/*
 * Checks which requests to delete a game's download folder are refused, with which message, and
 * what is left on disk after a success. Most tests build a tree below a temporary folder, call the
 * fixture's wrapper and compare a snapshot of the whole temporary folder before and after, so a
 * refusal or a no-op that changes a file anywhere in it fails the test. The direct-child check is
 * the exception: it is called on bare paths, with no tree behind them.
 */
#include "peer/install/remove.hpp"

#include <gtest/gtest.h>

#include "support/install_test_support.hpp"

namespace vessiq::install_test {
namespace {

class RemoveTest : public InstallTest {
 public:
  Result<void> remove(const std::string& id, std::optional<fs::path> dir = std::nullopt) {
    return run(install::remove_downloaded_game_root(dir.value_or(game_dir()), id));
  }
  // The whole temporary folder, game directory and outside targets included.
  std::string everything() const { return snapshot_tree(temp_.path()); }
};

TEST_F(RemoveTest, InvalidIdsAreRefusedBeforeTheFileSystemIsTouched) {
  // Both a plain download "g" and a nested folder "a/b" with its own version.ini exist, so an id
  // that slipped past validation would find something to delete and show up in the snapshot.
  make_downloaded("g", "00000001", {{{"f", "x"}}});
  write("a/b/version.ini", "00000001");
  const auto before = everything();
  // The last id passes its length, 3, because a constructor without it would stop at the embedded
  // null and yield "g", a valid id whose folder exists here.
  for (const std::string& id :
       std::vector<std::string>{"..", ".", "", "/abs", "a/b", "a\\b", "C:", std::string("g\0x", 3)}) {
    SCOPED_TRACE(id);
    const auto result = remove(id);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain(), "refusing to remove invalid game id " + id);
    EXPECT_EQ(everything(), before);
  }
}

TEST_F(RemoveTest, RefusalsInOrder) {
  struct Case {
    const char* name;
    std::function<void(RemoveTest&)> setup;
    std::function<std::string(RemoveTest&)> text;
  };
  // Only the game directory is canonicalized and "g" is appended afterwards. Canonicalizing the
  // full path would resolve the link of the first case to "real", while the message names the link
  // itself.
  const auto canonical = [](RemoveTest& t) { return fs::canonical(t.game_dir()) / "g"; };
  const std::vector<Case> cases = {
      {"symbolic-link root",
       [](RemoveTest& t) {
         t.make_downloaded("real", "00000001", {{{"f", "x"}}});
         fs::create_directory_symlink(t.root("real"), t.root("g"));
       },
       [&](RemoveTest& t) { return "refusing to remove symlink game root " + canonical(t).string(); }},
      {"file root", [](RemoveTest& t) { t.write("g", "not a folder"); },
       [&](RemoveTest& t) { return "refusing to remove non-directory game root " + canonical(t).string(); }},
      {"missing version.ini", [](RemoveTest& t) { t.write("g/a.ovk", ""); },
       [&](RemoveTest& t) {
         return "download sentinel is missing: " + (canonical(t) / "version.ini").string() +
                ": No such file or directory";
       }},
      {"version.ini folder", [](RemoveTest& t) { fs::create_directories(t.root() / "version.ini"); },
       [&](RemoveTest& t) {
         return "refusing to remove game without a regular version.ini sentinel: " + canonical(t).string();
       }},
      {"version.ini link",
       [](RemoveTest& t) {
         // The target is a regular file, so a check that followed the link would accept it. The
         // refusal shows that the type of the entry itself counts.
         t.write("elsewhere.ini", "00000001");
         fs::create_directories(t.root());
         fs::create_symlink(t.game_dir() / "elsewhere.ini", t.root() / "version.ini");
       },
       [&](RemoveTest& t) {
         return "refusing to remove game without a regular version.ini sentinel: " + canonical(t).string();
       }},
      {"installed copy",
       [](RemoveTest& t) {
         t.make_downloaded("g", "00000001", {{{"f", "x"}}});
         // The root holds an installed copy and a backup at once, and the expected message names
         // "local": that check comes before the one for the backup.
         t.make_copy("g", "local", "L", false);
         t.make_copy("g", ".local.backup", "B", true);
       },
       [&](RemoveTest& t) {
         return "refusing to remove game root with local install: " + (canonical(t) / "local").string();
       }},
      {"staging folder",
       [](RemoveTest& t) {
         t.make_downloaded("g", "00000001", {{{"f", "x"}}});
         t.make_copy("g", ".local.installing", "S", true);
       },
       [&](RemoveTest& t) {
         return "refusing to remove game root with install staging: " +
                (canonical(t) / ".local.installing").string();
       }},
      {"empty backup file",
       [](RemoveTest& t) {
         t.make_downloaded("g", "00000001", {{{"f", "x"}}});
         // A plain empty file under the backup's name is enough to refuse, with no folder and no
         // marker behind it.
         t.write("g/.local.backup", "");
       },
       [&](RemoveTest& t) {
         return "refusing to remove game root with install backup: " +
                (canonical(t) / ".local.backup").string();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty game directory, since setups leave siblings such as "real" or
    // "elsewhere.ini". The directory must exist again because fs::canonical fails on a missing
    // path.
    fs::remove_all(game_dir());
    fs::create_directories(game_dir());
    c.setup(*this);
    const auto before = everything();
    const auto result = remove("g");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain(), c.text(*this));
    EXPECT_EQ(everything(), before);
  }
}

TEST_F(RemoveTest, GameDirProblems) {
  const auto missing = temp_ / "nowhere";
  auto result = remove("g", missing);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(),
            "failed to canonicalize game dir " + missing.string() + ": No such file or directory");

  // An existing file gets through canonicalization and fails only at the directory check, so this
  // message carries the canonical path, while the one above carries the path as it was given.
  const auto file = temp_.write("a-file", "");
  result = remove("g", file);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(), "game dir is not a directory: " + fs::canonical(file).string());
}

TEST_F(RemoveTest, MissingFolderIsSuccess) {
  const auto before = everything();
  EXPECT_TRUE(remove("g"));
  EXPECT_EQ(everything(), before);
}

// On a case-sensitive file system a folder whose name differs from the id in letter case is simply another
// game's folder: the id's own folder does not exist, so nothing is removed.
TEST_F(RemoveTest, LetterCaseNamesAnotherFolder) {
  make_downloaded("Game", "00000001", {{{"f", "x"}}});
  const auto before = everything();
  EXPECT_TRUE(remove("game"));
  EXPECT_EQ(everything(), before);
}

TEST_F(RemoveTest, RemovesTheWholeFolderButNoLinkTarget) {
  make_downloaded("g", "00000001", {{{"f", "x"}}});
  write("g/notes/extra.txt", "not part of the download");
  // The name resembles the reserved folders but is none of them, so it does not block the removal
  // and goes with the rest.
  write("g/.local.other", "");
  write("outside/keep.txt", "keep");
  fs::create_directory_symlink(game_dir() / "outside", root() / "link-out");
  fs::create_symlink(game_dir() / "outside" / "keep.txt", root() / "notes" / "file-link");
  ASSERT_TRUE(remove("g"));
  // symlink_status looks at the entry itself, so a dangling link left under this name would also
  // fail the test.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root())));
  EXPECT_EQ(snapshot_tree(game_dir() / "outside"), "F keep.txt [keep]\n");
}

TEST_F(RemoveTest, DirectChildCheck) {
  const fs::path dir = "/games";
  EXPECT_TRUE(install::ensure_direct_child(dir, "/games/g", "g"));
  // In turn: the game directory itself, the right name one level too deep, the right name under
  // another parent, and the right parent with a name that differs in letter case.
  for (const fs::path& root :
       {fs::path("/games"), fs::path("/games/x/g"), fs::path("/other/g"), fs::path("/games/G")}) {
    const auto result = install::ensure_direct_child(dir, root, "g");
    ASSERT_FALSE(result) << root;
    EXPECT_EQ(result.error().chain(),
              "refusing to remove game root outside direct game-dir child: " + root.string());
  }
}

}  // namespace
}  // namespace vessiq::install_test
