/*
 * Exercises the settings store against real files in a temporary folder. Loading a name gives a
 * resource id, through which values are read, set and saved; a second collection on the same
 * folder shows what really reached the disk. Other tests record or refuse single file operations
 * to pin the order of a save and the handling of a file that can't be parsed.
 */
#include "shell/store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "log/capture.hpp"
#include "support/file_ops.hpp"
#include "support/temp_dir.hpp"

namespace vessiq::shell {
namespace {

// Dereferences the parse result directly, so the text must be valid JSON.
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
  // Names are normalised before they are compared, so a leading "./" leads to the same store and
  // id.
  EXPECT_EQ(*stores.load("./launcher-settings.json", obj("{}")), *rid);
  EXPECT_EQ(*stores.get(*rid, "game-directory"), std::optional<json::Value>(json::Value("")));
  // Reading has two layers: the outer one fails for a bad id, while a key that isn't set succeeds
  // with an empty optional.
  EXPECT_EQ(*stores.get(*rid, "ui-settings"), std::nullopt);
  EXPECT_NE(*stores.load("other.json", obj("{}")), *rid);
}

TEST(StoreCollection, SavedValuesAreReadBackByANewCollection) {
  testing::TempDir dir;
  {
    // The "app" folder does not exist yet; saving has to create it.
    StoreCollection stores(dir.path() / "app");
    auto rid = stores.load("launcher-settings.json", obj(R"({"game-directory":""})"));
    ASSERT_TRUE(stores.set(*rid, "ui-settings", obj(R"({"sort":"az"})")));
    ASSERT_TRUE(stores.set(*rid, "game-directory", json::Value("/srv/games")));
    ASSERT_TRUE(stores.save_all());
  }
  // Pins the exact text on disk: two-space indents and a final newline.
  EXPECT_EQ(read(dir.path() / "app" / "launcher-settings.json"),
            "{\n  \"game-directory\": \"/srv/games\",\n  \"ui-settings\": {\n    \"sort\": \"az\"\n  }\n}\n");
  StoreCollection again(dir.path() / "app");
  auto rid = again.load("launcher-settings.json", obj(R"({"game-directory":""})"));
  // The saved value wins over the empty default given at load.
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
    // Installed only around the save, so the list holds that one call's operations, with paths
    // shown relative to the temporary folder.
    testing::RecordedFileOps recorded(dir.path());
    ASSERT_TRUE(stores.save(*rid));
    // Copied out because the recorder ends with this block.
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
  // Defaults alone do not count as a change, so this save succeeds without making a file.
  ASSERT_TRUE(stores.save(*rid));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "s.json"));
}

TEST(StoreCollection, PathsStayInTheDataFolder) {
  testing::TempDir dir;
  StoreCollection stores(dir.path());
  // An absolute path, a step to the parent folder and an empty name are each refused at load.
  EXPECT_FALSE(stores.load("/etc/passwd", obj("{}")));
  EXPECT_FALSE(stores.load("../x.json", obj("{}")));
  EXPECT_FALSE(stores.load("", obj("{}")));
  EXPECT_FALSE(stores.get(99, "x"));
}

// A broken file is kept aside once, the store starts from its defaults and its next change makes a new file.
TEST(StoreCollection, ABrokenFileIsMovedAsideLoggedAndReplacedByTheNextChange) {
  // Covers text cut short, valid JSON whose root is not an object, an empty file and a byte that
  // is not valid UTF-8. All of them must take the same path.
  for (const std::string broken : {"[1,", "{\"game-directory\": \"/srv/ga", "[]", "5", "", "\xff{}"}) {
    SCOPED_TRACE(broken);
    testing::TempDir dir;
    const auto file = dir.path() / "launcher-settings.json";
    std::ofstream(file, std::ios::binary) << broken;
    // Must be in place before the load, which is where the warning is logged.
    log::ScopedCapture capture;
    {
      StoreCollection stores(dir.path());
      auto rid = stores.load("launcher-settings.json", obj(R"({"game-directory":""})"));
      ASSERT_TRUE(rid);
      EXPECT_EQ(*stores.get(*rid, "game-directory"), std::optional<json::Value>(json::Value("")));
      EXPECT_EQ(*stores.get(*rid, "ui-settings"), std::nullopt);
      // The file is gone before anything is saved: loading moves it at once and does not write a
      // replacement.
      EXPECT_FALSE(std::filesystem::exists(file));
      EXPECT_EQ(read(StoreCollection::broken_path(file)), broken);
      const auto records = capture->records();
      // Only the start and end of the message are pinned, since the reason in the brackets differs
      // with each broken text.
      EXPECT_TRUE(std::ranges::any_of(records, [&](const log::CapturedRecord& r) {
        return r.level == log::Level::Warn && r.target == "vessiq_shell" &&
               r.message.starts_with("Store file " + file.string() + " could not be read (") &&
               r.message.ends_with("moved it to " + file.string() + ".broken and started from the defaults");
      })) << records.size();
      ASSERT_TRUE(stores.set(*rid, "game-directory", json::Value("/srv/games")));
      ASSERT_TRUE(stores.save_all());
    }
    StoreCollection again(dir.path());
    // Loaded with no defaults, so the value below can only come from the file written after the
    // move.
    auto rid = again.load("launcher-settings.json", obj("{}"));
    ASSERT_TRUE(rid);
    EXPECT_EQ(*again.get(*rid, "game-directory"), std::optional<json::Value>(json::Value("/srv/games")));
    // Neither the later save nor the second load has touched the copy set aside.
    EXPECT_EQ(read(StoreCollection::broken_path(file)), broken);
  }
}

// When the broken text cannot be moved aside the store stays closed, so no write can replace the text.
TEST(StoreCollection, ABrokenFileThatCannotBeMovedIsAnError) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "s.json") << "[1,";
  testing::RecordedFileOps recorded(dir.path());
  // Uses the defaults for error and skip count, so the first rename whose source is this file
  // fails with EIO. That is the step that would move the broken text aside.
  recorded.recorder.refuse(platform::FileOp::Rename, dir.path() / "s.json");
  StoreCollection stores(dir.path());
  auto rid = stores.load("s.json", obj("{}"));
  ASSERT_FALSE(rid);
  // Searches the whole chain, since the wording may sit below the outermost message.
  EXPECT_NE(rid.error().chain().find("cannot be moved aside"), std::string::npos) << rid.error().chain();
  EXPECT_EQ(read(dir.path() / "s.json"), "[1,");
}

}  // namespace
}  // namespace vessiq::shell
