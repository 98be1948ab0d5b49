/*
 * Runs validate_relative_path against a real directory tree, since its answers depend on the
 * symlinks it meets on disk. A table covers accepted paths and refused ones with their exact error
 * text; cases whose base or expected message does not fit the table follow it.
 */
#include "peer/relative_path.hpp"

#include <gtest/gtest.h>

#include "platform/fs.hpp"
#include "support/temp_dir.hpp"

namespace vessiq::peer {
namespace {

using vessiq::testing::TempDir;

TEST(ValidateRelativePath, Table) {
  TempDir tmp;
  const auto base = tmp / "games";
  fs::create_directories(base / "game/data");
  fs::create_directories(base / "other");
  // The name starts with the base's own name, so a check that compared the paths as plain text
  // would take games2 for a place inside games and let out_link/x pass.
  fs::create_directories(tmp / "games2");
  fs::create_symlink(tmp / "games2", base / "out_link");
  fs::create_symlink(base / "other", base / "in_link");
  fs::create_symlink(tmp / "nowhere" / "x", base / "dangling_in");
  // Results come back with symlinks resolved, and the temporary directory may itself lie behind
  // one, so expected paths are built on the resolved base.
  const auto canonical_base = platform::canonicalize(base).value();

  struct Case {
    std::string relative;
    std::string error;   // empty: passes
    std::string result;  // expected path below the base when it passes
  };
  // Some inputs break several rules, and the expected error shows which check wins: "//a\0b" looks
  // like a UNC path but reports its null byte. ".." is refused even where the path would end up
  // inside the base again.
  const Case cases[] = {
      // valid
      {"game\\data\\file.bin", "", "game/data/file.bin"},
      {"game/data/file.bin", "", "game/data/file.bin"},
      {"./game/file", "", "game/file"},
      {".", "", ""},
      {"game//new/./deeper/", "", "game/new/deeper"},
      {"in_link/f", "", "other/f"},
      // probing and escapes
      {"", "Relative path cannot be empty", ""},
      {std::string("//a\0b", 5), "Path contains null byte", ""},
      {"\\\\server\\share", "UNC paths are not allowed: \\\\server\\share", ""},
      {"//server/share", "UNC paths are not allowed: //server/share", ""},
      {"C:\\x", "Path contains drive letter: C:\\x", ""},
      {"C:/x", "Path contains drive letter: C:/x", ""},
      {"game/a:/b", "Path contains drive letter: game/a:/b", ""},
      {"C:x", "Path is not relative: C:x", ""},
      {"/etc/passwd", "Path is not relative: /etc/passwd", ""},
      {"\\x", "Path is not relative: \\x", ""},
      {"game/../game/file", "Path attempts to escape base directory: game/../game/file", ""},
      {"..", "Path attempts to escape base directory: ..", ""},
      {"out_link/x", "Path validation failed: out_link/x escapes the base directory", ""},
  };
  for (const auto& c : cases) {
    const auto result = validate_relative_path(base, c.relative);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << c.relative << ": " << result.error().chain();
      // Appending an empty path would add a trailing separator and make the comparison fail, so
      // "." is compared with the base itself.
      EXPECT_EQ(*result, c.result.empty() ? canonical_base : canonical_base / c.result) << c.relative;
    } else {
      ASSERT_FALSE(result) << c.relative;
      EXPECT_EQ(result.error().chain(), c.error) << c.relative;
    }
  }
  const auto dangling = validate_relative_path(base, "dangling_in/f");
  ASSERT_FALSE(dangling);
  // This text contains the temporary directory's path, so it cannot stand in the table. The chain
  // is the message followed by its cause.
  EXPECT_EQ(dangling.error().message(),
            "Failed to canonicalize symlink " + (canonical_base / "dangling_in").string());
  EXPECT_EQ(dangling.error().chain(), dangling.error().message() + ": No such file or directory");

  EXPECT_EQ(validate_relative_path("games", "x").error().chain(), "Base directory must be absolute: games");
  // A base that does not exist is used as given.
  EXPECT_EQ(validate_relative_path(tmp / "missing", "a/b").value(), tmp / "missing/a/b");
}

}  // namespace
}  // namespace vessiq::peer
