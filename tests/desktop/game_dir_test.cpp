#include "desktop/game_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "desktop/catalogue.hpp"
#include "desktop/desktop_support.hpp"
#include "desktop/dispatch.hpp"
#include "rt/race.hpp"

namespace vessiq::desktop {
namespace {

using log::Level;
using testing::DesktopTest;

struct GameDirTest : DesktopTest {
  GameDirTest() { set_state_dir(); }

  void apply(const std::filesystem::path& path) {
    ASSERT_TRUE(run(update_game_directory(app, path.string())));
  }

  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const auto& r : capture->records())
      if (r.level <= Level::Info && (r.target == "vessiq_desktop" || r.target == "vessiq_peer"))
        out.push_back(r.message);
    return out;
  }
  bool migrated() { return capture->contains_text("Legacy state migration"); }
};

TEST_F(GameDirTest, FirstCallMigratesLoadsPublishesAndStartsTheRuntime) {
  dir.write("games/orbit-raiders/.vessiq.json", "{}");  // legacy state that the migration handles
  apply(games_dir());
  const auto log = messages();
  const auto at = [&](std::string_view prefix) {
    return std::ranges::find_if(log, [&](const std::string& m) { return m.starts_with(prefix); }) -
           log.begin();
  };
  EXPECT_LT(at("update_game_directory: " + games_dir().string()), at("Loaded 7 OVK games from game.db"));
  EXPECT_LT(at("Loaded 7 OVK games from game.db"), at("Emitted games-list-updated event"));
  EXPECT_LT(at("Emitted games-list-updated event"), at("Starting peer system with game directory: "));
  EXPECT_LT(at("Starting peer system with game directory: "), at("Peer system initialized successfully"));
  EXPECT_LT(at("Peer system initialized successfully"), static_cast<std::ptrdiff_t>(log.size()));
  EXPECT_TRUE(migrated());
  EXPECT_EQ(*app.state.game_dir->try_read().value(), games_dir().string());
  EXPECT_EQ((*app.state.catalog_ids->try_read())->size(), 7u);
  EXPECT_EQ(commands->runtimes_started.load(), 1);
  for (int i = 0; i < 500 && commands->kinds().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(commands->kinds(), std::vector<std::size_t>{0});  // ListGames
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "peer_id"));
}

TEST_F(GameDirTest, SameFolderSkipsMigrationAndResetButRepublishesAndTellsTheRuntime) {
  apply(games_dir());
  {
    auto games = app.state.games->try_write();
    for (auto& [id, g] : (*games)->games)
      g.installed = g.downloaded = true;
  }
  capture.sink().clear();
  windows->clear();
  apply(games_dir().string() + "/");  // a trailing separator is the same folder
  EXPECT_FALSE(migrated());
  EXPECT_TRUE((*app.state.games->try_read())->games.at("pixel-kart").installed);
  EXPECT_EQ(windows->payloads("games-list-updated").size(), 1u);
  EXPECT_FALSE(capture->contains_text("Loaded 7 OVK games"));
  for (int i = 0; i < 500 && commands->kinds().size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto sent = commands->commands();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(std::get<peer::commands::SetGameDir>(sent[1]).path, games_dir().string() + "/");
  EXPECT_EQ(commands->runtimes_started.load(), 1);
}

TEST_F(GameDirTest, ChangedFolderMigratesAndResetsLocalFlags) {
  apply(games_dir());
  {
    auto games = app.state.games->try_write();
    auto& g = (*games)->games.at("pixel-kart");
    g.installed = g.downloaded = true;
    g.availability = db::Availability::Ready;
    g.local_version = "1";
    g.peer_count = 3;
  }
  std::filesystem::create_directory(dir / "other");
  capture.sink().clear();
  apply(dir / "other");
  EXPECT_TRUE(migrated());
  const auto g = (*app.state.games->try_read())->games.at("pixel-kart");
  EXPECT_FALSE(g.installed || g.downloaded || g.local_version);
  EXPECT_EQ(g.availability, db::Availability::LocalOnly);
  EXPECT_EQ(g.peer_count, 3u);
}

// On this system a backslash is part of a name: "a\b" and "a/b" are two folders, so the change is one.
TEST_F(GameDirTest, ABackslashNamesAnotherFolder) {
  std::filesystem::create_directories(dir / "lib/a/b");
  std::filesystem::create_directories(dir / "lib/a\\b");
  apply(dir / "lib/a/b");
  capture.sink().clear();
  apply(dir / "lib/a\\b");
  EXPECT_TRUE(migrated());
  EXPECT_EQ(*app.state.game_dir->try_read().value(), (dir / "lib/a\\b").string());
}

TEST_F(GameDirTest, RefusalsChangeNothing) {
  dir.write("a-file", "x");
  for (const auto& path : {(dir / "missing").string(), (dir / "a-file").string(), std::string()}) {
    apply(path);
    EXPECT_TRUE(capture->contains(Level::Error, "vessiq_desktop", "game dir " + path + " does not exist"));
  }
  apply(games_dir());
  std::filesystem::create_directory(dir / "other");
  **app.state.active_operations->try_write() = {{"quake", peer::OperationKind::Downloading},
                                                {"doom", peer::OperationKind::Installing}};
  capture.sink().clear();
  apply(dir / "other");
  const auto refused = "Rejecting game directory change to " + (dir / "other").string() +
                       " while UI operations are active for: ";
  EXPECT_TRUE(capture->contains(Level::Warn, "vessiq_desktop", refused + "quake, doom") ||
              capture->contains(Level::Warn, "vessiq_desktop", refused + "doom, quake"));
  EXPECT_EQ(*app.state.game_dir->try_read().value(), games_dir().string());
  capture.sink().clear();
  apply(games_dir());  // the current folder is never refused
  EXPECT_FALSE(capture->contains_text("Rejecting"));

  auto fresh = make_app(testing::demo_resources());
  ASSERT_TRUE(run(update_game_directory(fresh, games_dir().string())));
  EXPECT_TRUE(capture->contains(Level::Error, "vessiq_desktop",
                                "app state directory is not initialized; cannot update game directory"));
  EXPECT_TRUE(fresh.state.game_dir->try_read().value()->empty());
}

TEST_F(GameDirTest, TwoCallsAtOnceStartOneRuntime) {
  std::filesystem::create_directory(dir / "other");
  std::vector<rt::Task<Result<void>>> calls;
  calls.push_back(update_game_directory(app, games_dir().string()));
  calls.push_back(update_game_directory(app, (dir / "other").string()));
  for (auto& done : run(rt::join_all(std::move(calls))))
    EXPECT_TRUE(done);
  EXPECT_EQ(commands->runtimes_started.load(), 1);
  for (int i = 0; i < 500 && commands->kinds().size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(commands->kinds(), (std::vector<std::size_t>{0, 8}));  // ListGames, then SetGameDir
}

TEST_F(GameDirTest, AMissingCatalogueEndsTheCommandButTheCallIsAnswered) {
  vessiq::testing::TempDir empty_resources;
  app = make_app(empty_resources.path());
  set_state_dir();
  auto done = run(update_game_directory(app, games_dir().string()));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), kCatalogueRequired);
  EXPECT_TRUE(capture->contains_text("Failed to load OVK games: "));
  EXPECT_FALSE(std::filesystem::exists(empty_resources / "game.db"));
  EXPECT_EQ(commands->runtimes_started.load(), 0);
  EXPECT_TRUE(windows->events().empty());

  // Through the dispatcher the page still gets null.
  auto answered = std::make_shared<std::promise<shell::Answer>>();
  shell::Invoke invoke{
      "update_game_directory", json::Value::Object{{"path", games_dir().string()}}, "main",
      shell::Responder(
          "update_game_directory", [answered](shell::Answer a) { answered->set_value(std::move(a)); },
          [](std::function<void()> deliver) { deliver(); })};
  auto future = answered->get_future();
  ASSERT_TRUE(invoke_handler(app, invoke));
  auto answer = future.get();
  EXPECT_TRUE(answer.ok);
  EXPECT_TRUE(answer.value.is_null());
  EXPECT_TRUE(
      capture->contains(Level::Error, "vessiq_desktop",
                        "update_game_directory ended: game.db resource is required - cannot continue"));
}

TEST_F(GameDirTest, APeerIdThatCannotBeMadeLeavesTheRuntimeStoppedUntilTheNextCall) {
  std::filesystem::create_directories(data_dir() / "peer_id");
  apply(games_dir());
  EXPECT_TRUE(capture->contains_text("Failed to initialize peer system: "));
  EXPECT_EQ(windows->payloads("games-list-updated").size(), 1u);
  EXPECT_FALSE((*app.state.peer_command_tx->try_read())->has_value());

  std::filesystem::remove(data_dir() / "peer_id");
  capture.sink().clear();
  apply(games_dir());
  EXPECT_TRUE(migrated());  // the same folder, but no runtime runs: the migration runs again
  EXPECT_TRUE((*app.state.peer_command_tx->try_read())->has_value());
}

}  // namespace
}  // namespace vessiq::desktop
