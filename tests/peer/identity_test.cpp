#include "peer/identity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <thread>

#include "platform/fs.hpp"
#include "support/temp_dir.hpp"

namespace vessiq::peer {
namespace {

using vessiq::testing::read_text;
using vessiq::testing::TempDir;

bool is_new_style_id(const std::string& id) {
  return id.size() == 32 && id[12] == '7' &&
         std::ranges::all_of(id, [](char c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); });
}

TEST(PeerId, NewIdsAreVersion7UniqueAndTimeOrdered) {
  std::vector<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    ids.push_back(new_peer_id());
    if (i % 50 == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (const auto& id : ids)
    EXPECT_TRUE(is_new_style_id(id)) << id;
  EXPECT_EQ(std::set(ids.begin(), ids.end()).size(), ids.size());
  for (std::size_t i = 1; i < ids.size(); ++i)
    EXPECT_LE(ids[i - 1].substr(0, 12), ids[i].substr(0, 12));
}

TEST(PeerId, StoredIdIsTrimmedAndNotRewritten) {
  TempDir dir;
  const auto path = dir.write("peer_id", "0190a1b2c3d47e5f8a9b0c1d2e3f4a5b\r\n");
  struct stat before {};
  ::stat(path.c_str(), &before);
  EXPECT_EQ(load_or_create_peer_id(dir.path()).value(), "0190a1b2c3d47e5f8a9b0c1d2e3f4a5b");
  struct stat after {};
  ::stat(path.c_str(), &after);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(read_text(path), "0190a1b2c3d47e5f8a9b0c1d2e3f4a5b\r\n");
}

TEST(PeerId, BlankMissingOrBrokenFileGetsANewIdWritten) {
  for (const char* content : std::initializer_list<const char*>{"  \n\t ", "\xff\xfe", nullptr}) {
    TempDir dir;
    const auto state = dir / "deep/state";
    if (content != nullptr) {
      dir.write("deep/state/peer_id", content);
    }
    const auto id = load_or_create_peer_id(state).value();
    EXPECT_TRUE(is_new_style_id(id));
    EXPECT_EQ(read_text(state / "peer_id"), id);
  }
  EXPECT_EQ(setup_done_path("/s", "g"), fs::path("/s/games/g/setup_done"));
}

TEST(ValidateRelativePath, Table) {
  TempDir tmp;
  const auto base = tmp / "games";
  fs::create_directories(base / "game/data");
  fs::create_directories(base / "other");
  fs::create_directories(tmp / "games2");
  fs::create_symlink(tmp / "games2", base / "out_link");
  fs::create_symlink(base / "other", base / "in_link");
  fs::create_symlink(tmp / "nowhere" / "x", base / "dangling_in");
  const auto canonical_base = platform::canonicalize(base).value();

  struct Case {
    std::string relative;
    std::string error;   // empty: passes
    std::string result;  // expected path below the base when it passes
  };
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
      EXPECT_EQ(*result, c.result.empty() ? canonical_base : canonical_base / c.result) << c.relative;
    } else {
      ASSERT_FALSE(result) << c.relative;
      EXPECT_EQ(result.error().chain(), c.error) << c.relative;
    }
  }
  const auto dangling = validate_relative_path(base, "dangling_in/f");
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().message(),
            "Failed to canonicalize symlink " + (canonical_base / "dangling_in").string());
  EXPECT_EQ(dangling.error().chain(), dangling.error().message() + ": No such file or directory");

  EXPECT_EQ(validate_relative_path("games", "x").error().chain(), "Base directory must be absolute: games");
  // A base that does not exist is used as given.
  EXPECT_EQ(validate_relative_path(tmp / "missing", "a/b").value(), tmp / "missing/a/b");
}

}  // namespace
}  // namespace vessiq::peer
