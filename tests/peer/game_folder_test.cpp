#include "peer/game_folder.hpp"

#include <gtest/gtest.h>

namespace vessiq::peer::game_folder {
namespace {

// Each part's rule for the same names, side by side: the download folds case (and trailing dots and spaces)
// as Windows does, the others compare exactly but for the case of "local".
TEST(GameFolderTest, EachPartsRuleForTheReservedNames) {
  struct Case {
    std::string_view name;
    bool download_root;  // is_reserved_for_download(name, true)
    bool download_deep;  // is_reserved_for_download(name, false)
    bool kept;           // is_kept_by_discard
    bool unshared;       // is_unshared_entry
  };
  const Case cases[] = {
      {"local", true, false, true, true},
      {"LoCaL", true, false, true, true},
      {"local. ", true, false, false, false},
      {".local.backup", true, false, true, true},
      {".LOCAL.x", true, false, false, false},
      {".sync", true, false, true, true},
      {".SYNC", true, false, false, false},
      {".sync ", true, false, false, false},
      {".version.ini.tmp", true, false, false, true},
      {".version.ini.downloading", true, false, false, true},
      {"version.ini", false, false, false, false},
      {"Version.ini", true, false, false, false},
      {".vessiq_owned", true, true, false, false},
      {".VESSIQ_OWNED.", true, true, false, false},
      {".vessiq.json", true, false, false, true},
      {".vessiq", true, false, false, true},
      {".quorvin_game_installed", true, false, false, true},
      {"sync", false, false, false, false},
      {"data", false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_reserved_for_download(c.name, true), c.download_root) << c.name;
    EXPECT_EQ(is_reserved_for_download(c.name, false), c.download_deep) << c.name;
    EXPECT_EQ(is_kept_by_discard(c.name), c.kept) << c.name;
    EXPECT_EQ(is_unshared_entry(c.name), c.unshared) << c.name;
  }
}

// The listing counts "local" and ".sync" only as plain folders and the legacy marker only as a regular file.
TEST(GameFolderTest, TheListingJudgesAReservedNameByItsType) {
  struct Case {
    std::string_view name;
    bool dir;
    bool link;
    bool reserved;
  };
  const Case cases[] = {
      {"LOCAL", true, false, true},
      {"local", true, true, false},
      {"local", false, false, false},
      {".sync", true, false, true},
      {".sync", false, false, false},
      {".local.\xff", true, false, false},
      {".local.installing", false, true, true},
      {".quorvin_game_installed", false, false, true},
      {".quorvin_game_installed", true, false, false},
      {".version.ini.discarded", true, true, true},
      {".version.ini.downloading", false, false, true},
      {".version.ini.other", false, false, false},
      {"game.ovk", false, false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_reserved_in_listing(c.name, c.dir, c.link), c.reserved) << c.name << c.dir << c.link;
}

}  // namespace
}  // namespace vessiq::peer::game_folder
