/*
 * Maps a changed path to the id of the game it belongs to, or to nothing, through one table run
 * against changed_game_id. The rows cover path forms, reserved entries inside a game folder and
 * names that cannot be matched. No files are created, so the expectations rest on the path text
 * alone.
 */
#include "peer/library/changed_game.hpp"

#include <gtest/gtest.h>

namespace vessiq::peer::library {
namespace {

TEST(ChangedGameId, Table) {
  struct Case {
    const char* path;
    const char* game_dir;
    std::optional<std::string> expected;
  };
  // Comparison goes by path components: doubled slashes, "." and a trailing slash drop out, while
  // "D:/games" does not match "D:/Games". The id is the first component below game_dir, so
  // "/srv/games/beta/.." still gives "beta" but "/srv/games/../beta" gives nothing. A final
  // ".SYNC" counts as a change, yet anything under ".sync/" does not.
  const Case cases[] = {
      {"D:/Games/alpha", "D:/Games", "alpha"},
      {"D:/Games/alpha/version.ini", "D:/Games", "alpha"},
      {"D:\\Games\\alpha\\version.ini", "D:/Games", std::nullopt},
      {"D:/Games/alpha/.SYNC", "D:/Games", "alpha"},
      {"D:/Games/alpha/.sync/x", "D:/Games", std::nullopt},
      {"D:/Games/alpha/LOCAL/bin/game.exe", "D:/Games", std::nullopt},
      {"D:/Games/alpha/.local.installing/x", "D:/Games", std::nullopt},
      {"D:/Games/alpha/.version.ini.tmp", "D:/Games", std::nullopt},
      {"D:/Games/alpha/.quorvin_game_installed", "D:/Games", std::nullopt},
      {"D:/Games/alpha/.vessiq.json", "D:/Games", std::nullopt},
      {"D:/Games/alpha/.vessiq", "D:/Games", std::nullopt},
      {"D:/Games/.vessiq/anything", "D:/Games", std::nullopt},
      {"D:/Games", "D:/Games", std::nullopt},
      {"E:/Other/alpha", "D:/Games", std::nullopt},
      {"D:/games/alpha", "D:/Games", std::nullopt},
      {"D:/Games/alpha", "D:/Games/", "alpha"},
      {"D://Games/./alpha//", "D:/Games", "alpha"},
      {"/srv/games/beta/data.ovk", "/srv/games", "beta"},
      {"srv/games/beta", "/srv/games", std::nullopt},
      {"/srv/games/../beta", "/srv/games", std::nullopt},
      {"/srv/games/be\xfft", "/srv/games", std::nullopt},
      {"/srv/games/beta/\xff", "/srv/games", "beta"},
      {"/srv/games/beta/..", "/srv/games", "beta"},
      // A backslash is part of a name here, and a name that holds one is no part of a game.
      {"/srv/games/a\\b", "/srv/games", std::nullopt},
      {"/srv/games/a\\b/version.ini", "/srv/games", std::nullopt},
      {"/srv/games/beta/x\\y.ovk", "/srv/games", std::nullopt},
      {"/srv/games/beta/data", "/srv/games", "beta"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(changed_game_id(c.path, c.game_dir), c.expected) << c.path << " in " << c.game_dir;
}

}  // namespace
}  // namespace vessiq::peer::library
