/*
 * Checks which games may host a server and what JSON a page gets for the games list. The hosting
 * test builds a tree of script files and asks can_host_server about one case after another. The
 * payload test calls games_list_payload with hand-made games, while the last one goes through
 * emit_games_list with the fixture's app and reads the event and log lines that were captured.
 */
#include "desktop/games_list.hpp"

#include <gtest/gtest.h>

#include "desktop/desktop_support.hpp"

namespace vessiq::desktop {
namespace {

using testing::DesktopTest;

db::Game game(std::string id, std::string name, bool installed) {
  db::Game g;
  g.id = std::move(id);
  g.name = std::move(name);
  g.installed = installed;
  return g;
}

TEST(GamesList, ServerFlagNeedsADirectoryAnInstalledGameAPlainIdAndARegularScript) {
  vessiq::testing::TempDir dir;
  const std::string games = dir.path().string();
  dir.write("quake/server_start.cmd", "echo");
  dir.write("quake/local/keep", "");
  // The script must lie in the game's own folder; one inside "local" does not count, so
  // "only-local" expects false.
  dir.write("only-local/local/server_start.cmd", "echo");
  // A directory with the script's name: a check for mere existence would accept it.
  std::filesystem::create_directories(dir / "folder/server_start.cmd");
  dir.write("real/server_start.cmd", "echo");
  std::filesystem::create_directory(dir / "linked");
  // The link ends at a regular file, and "linked" expects true, so the check has to follow links.
  std::filesystem::create_symlink(dir / "real/server_start.cmd", dir / "linked/server_start.cmd");
  dir.write("a/b/server_start.cmd", "echo");
  dir.write("../server_start.cmd", "echo");  // beside the game directory, reachable by ".."

  struct Case {
    std::string game_dir;
    db::Game game;
    bool can_host;
  };
  const Case cases[] = {
      {games, game("quake", "Q", true), true},    {"", game("quake", "Q", true), false},
      {games, game("quake", "Q", false), false},  {games, game("only-local", "L", true), false},
      {games, game("folder", "F", true), false},  {games, game("linked", "L", true), true},
      {games, game("a/b", "AB", true), false},    {games, game("..", "Up", true), false},
      {games, game(".", "Here", true), false},    {games, game("C:x", "Drive", true), false},
      {games, game("missing", "M", true), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(can_host_server(c.game_dir, c.game), c.can_host) << c.game.id << " in '" << c.game_dir << "'";
  // This file was written through ".." and lies outside the test's own directory, so it is removed
  // by hand.
  std::filesystem::remove(dir.path().parent_path() / "server_start.cmd");
}

TEST(GamesList, PayloadOrdersGamesByNameAndOperationsById) {
  auto payload = games_list_payload(
      db::GameDb::from_games(
          {game("z", "alpha", false), game("y", "Alpha", false), game("x", "Beta", false)}),
      "", {{"a", peer::OperationKind::Installing}, {"B", peer::OperationKind::RemovingDownload}});
  std::vector<std::string> names;
  for (const auto& g : payload.find("games")->as_array())
    names.push_back(g.find("name")->as_string());
  // Names are compared by bytes, so capitals come before small letters: "Alpha", "Beta", "alpha".
  // For the same reason operation "B" comes before "a" below.
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Beta", "alpha"}));
  EXPECT_EQ(json::to_string(*payload.find("active_operations")),
            R"([{"id":"B","operation":"RemovingDownload"},{"id":"a","operation":"Installing"}])");
  EXPECT_EQ(
      json::to_string(payload.find("games")->as_array()[0]),
      R"({"id":"y","name":"Alpha","description":"","release_year":"","publisher":"","max_players":0,)"
      R"("version":"","genre":"","size":0,"downloaded":false,"installed":false,"availability":"LocalOnly",)"
      R"("ovk_game_version":null,"local_version":null,"peer_count":0,"can_host_server":false})");
}

using GamesListEmitTest = DesktopTest;

// The operation is set first to show that a running operation does not force an event while there
// are no games. It is still in the state after the skipped call and appears in the first payload
// that goes out.
TEST_F(GamesListEmitTest, NothingIsEmittedWhileTheCatalogueIsEmpty) {
  **app.state.active_operations->try_write() = {{"ghost", peer::OperationKind::Downloading}};
  run(emit_games_list(app));
  EXPECT_TRUE(windows->events().empty());
  EXPECT_TRUE(capture->contains(log::Level::Debug, "vessiq_desktop", "Game database empty; skipping emit"));

  load_catalogue();
  run(emit_games_list(app));
  auto lists = windows->payloads("games-list-updated");
  ASSERT_EQ(lists.size(), 1u);
  auto payload = json::parse(lists[0]);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->find("games")->as_array().size(), 7u);
  EXPECT_EQ(json::to_string(*payload->find("active_operations")),
            R"([{"id":"ghost","operation":"Downloading"}])");
  EXPECT_TRUE(capture->contains(log::Level::Info, "vessiq_desktop", "Emitted games-list-updated event"));
}

}  // namespace
}  // namespace vessiq::desktop
