#include "shell/store.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/file_ops.hpp"
#include "support/temp_dir.hpp"

namespace vessiq::shell {
namespace {

json::Value obj(std::string_view text) {
  return *json::parse(text);
}

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(StoreCollection, OneResourceIdPerFileAndDefaultsFirst) {
  testing::TempDir dir;
  StoreCollection stores(dir.path());
  auto rid = stores.load("launcher-settings.json", obj(R"({"game-directory":""})"));
  ASSERT_TRUE(rid);
  EXPECT_EQ(*stores.load("launcher-settings.json", obj("{}")), *rid);
  EXPECT_EQ(*stores.load("./launcher-settings.json", obj("{}")), *rid);
  EXPECT_EQ(*stores.get(*rid, "game-directory"), std::optional<json::Value>(json::Value("")));
  EXPECT_EQ(*stores.get(*rid, "ui-settings"), std::nullopt);
  EXPECT_NE(*stores.load("other.json", obj("{}")), *rid);
}

TEST(StoreCollection, SavedValuesAreReadBackByANewCollection) {
  testing::TempDir dir;
  {
    StoreCollection stores(dir.path() / "app");
    auto rid = stores.load("launcher-settings.json", obj(R"({"game-directory":""})"));
    ASSERT_TRUE(stores.set(*rid, "ui-settings", obj(R"({"sort":"az"})")));
    ASSERT_TRUE(stores.set(*rid, "game-directory", json::Value("/srv/games")));
    ASSERT_TRUE(stores.save_all());
  }
  EXPECT_EQ(read(dir.path() / "app" / "launcher-settings.json"),
            "{\n  \"game-directory\": \"/srv/games\",\n  \"ui-settings\": {\n    \"sort\": \"az\"\n  }\n}\n");
  StoreCollection again(dir.path() / "app");
  auto rid = again.load("launcher-settings.json", obj(R"({"game-directory":""})"));
  EXPECT_EQ(*again.get(*rid, "game-directory"), std::optional<json::Value>(json::Value("/srv/games")));
  EXPECT_EQ(*again.get(*rid, "ui-settings"), std::optional<json::Value>(obj(R"({"sort":"az"})")));
}

// A crash at any point leaves the old or the new file: the content is flushed before the rename replaces the
// old file, and the folder after it.
TEST(StoreCollection, SaveFlushesTheFileThenRenamesThenFlushesTheFolder) {
  testing::TempDir dir;
  StoreCollection stores(dir.path() / "app");
  auto rid = stores.load("launcher-settings.json", obj("{}"));
  ASSERT_TRUE(rid);
  ASSERT_TRUE(stores.set(*rid, "k", json::Value("v")));
  std::vector<std::string> ops;
  {
    testing::RecordedFileOps recorded(dir.path());
    ASSERT_TRUE(stores.save(*rid));
    ops = recorded.recorder.ops();
  }
  EXPECT_EQ(ops, (std::vector<std::string>{
                     "create-dir app", "create app/launcher-settings.json.tmp",
                     "sync app/launcher-settings.json.tmp",
                     "rename app/launcher-settings.json.tmp -> app/launcher-settings.json", "sync-dir app"}));
  EXPECT_EQ(read(dir / "app" / "launcher-settings.json"), "{\n  \"k\": \"v\"\n}\n");
}

TEST(StoreCollection, NothingIsWrittenWithoutAChange) {
  testing::TempDir dir;
  StoreCollection stores(dir.path());
  auto rid = stores.load("s.json", obj(R"({"a":1})"));
  ASSERT_TRUE(stores.save(*rid));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "s.json"));
}

TEST(StoreCollection, PathsStayInTheDataFolder) {
  testing::TempDir dir;
  StoreCollection stores(dir.path());
  EXPECT_FALSE(stores.load("/etc/passwd", obj("{}")));
  EXPECT_FALSE(stores.load("../x.json", obj("{}")));
  EXPECT_FALSE(stores.load("", obj("{}")));
  EXPECT_FALSE(stores.get(99, "x"));
}

TEST(StoreCollection, ABrokenFileIsAnError) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "s.json") << "[1,";
  StoreCollection stores(dir.path());
  EXPECT_FALSE(stores.load("s.json", obj("{}")));
}

}  // namespace
}  // namespace vessiq::shell
