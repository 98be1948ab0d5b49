#include "desktop/game_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>

#include "desktop/catalogue.hpp"
#include "desktop/desktop_support.hpp"
#include "desktop/dispatch.hpp"
#include "desktop/exit.hpp"
#include "desktop/peer_commands.hpp"
#include "rt/race.hpp"

namespace vessiq::desktop {
namespace {

using log::Level;
using testing::DesktopTest;

// The state directory must be set before the first call: without it the command logs an error and
// leaves the game directory empty, as the end of `RefusalsChangeNothing` shows.
struct GameDirTest : DesktopTest {
  GameDirTest() { set_state_dir(); }

  // A refused folder also counts as success here, so a test has to look at the log or the state to
  // tell a refusal from a change. A failed assertion leaves only this helper, not the calling
  // test.
  void apply(const std::filesystem::path& path) {
    ASSERT_TRUE(run(update_game_directory(app, path.string())));
  }

  // Keeps the order of logging and drops other targets, so that positions in the result can be
  // compared.
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const auto& r : capture->records())
      if (r.level <= Level::Info && (r.target == "vessiq_desktop" || r.target == "vessiq_peer"))
        out.push_back(r.message);
    return out;
  }
  // Looks at everything captured since the sink was last cleared, so clear it before the call in
  // question.
  bool migrated() { return capture->contains_text("Legacy state migration"); }
};

TEST_F(GameDirTest, FirstCallMigratesLoadsPublishesAndStartsTheRuntime) {
  dir.write("games/orbit-raiders/.vessiq.json", "{}");  // legacy state that the migration handles
  apply(games_dir());
  const auto log = messages();
  // Gives the position of the first message with this prefix, or `log.size()` if there is none.
  // The chain of comparisons below therefore proves presence as well as order: a missing message
  // gets the largest possible position, which cannot be less than the next one, and the last
  // message is compared with the size itself.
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
  // The command may return before the runtime's loop has recorded anything. This waits at most 500
  // times 10 ms, about 5 s, and leaves it to the comparison below to fail if nothing came.
  for (int i = 0; i < 500 && commands->kinds().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(commands->kinds(), std::vector<std::size_t>{0});  // ListGames
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "peer_id"));
}

TEST_F(GameDirTest, SameFolderSkipsMigrationAndResetButRepublishesAndTellsTheRuntime) {
  apply(games_dir());
  {
    // The inner block releases the write guard before the next call needs the same games. The
    // flags set here are the witness: a reset would clear them.
    auto games = app.state.games->try_write();
    for (auto& [id, g] : (*games)->games)
      g.installed = g.downloaded = true;
  }
  capture.sink().clear();
  windows->clear();
  apply(games_dir().string() + "/");  // a trailing separator is the same folder
  EXPECT_FALSE(migrated());
  EXPECT_TRUE((*app.state.games->try_read())->games.at("pixel-kart").installed);
  // The list goes out again from the games already in the state: one event, but no second load in
  // the log.
  EXPECT_EQ(windows->payloads("games-list-updated").size(), 1u);
  EXPECT_FALSE(capture->contains_text("Loaded 7 OVK games"));
  for (int i = 0; i < 500 && commands->kinds().size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto sent = commands->commands();
  ASSERT_EQ(sent.size(), 2u);
  // Index 0 is the `ListGames` from the start. The path travels as the caller wrote it, with its
  // trailing separator, although the comparison of folders ignores that separator.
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
    // Unlike the fields above, this one does not describe the local folder, so it has to survive
    // the reset: 3 stays 3.
    g.peer_count = 3;
  }
  std::filesystem::create_directory(dir / "other");
  capture.sink().clear();
  apply(dir / "other");
  EXPECT_TRUE(migrated());
  // `auto` copies the game, which matters because the read guard is a temporary that ends with
  // this statement.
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
  // A regular file and the empty path get the same message as a missing folder. For the empty path
  // it reads "game dir  does not exist", with two spaces.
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
  // Either order of the two ids is accepted, so the test does not depend on how the operations are
  // stored.
  EXPECT_TRUE(capture->contains(Level::Warn, "vessiq_desktop", refused + "quake, doom") ||
              capture->contains(Level::Warn, "vessiq_desktop", refused + "doom, quake"));
  EXPECT_EQ(*app.state.game_dir->try_read().value(), games_dir().string());
  capture.sink().clear();
  apply(games_dir());  // the current folder is never refused
  EXPECT_FALSE(capture->contains_text("Rejecting"));

  // This second application never gets `set_state_dir()`. Its call still returns success, and only
  // the log and the empty game directory show that nothing was done.
  auto fresh = make_app(testing::demo_resources());
  ASSERT_TRUE(run(update_game_directory(fresh, games_dir().string())));
  EXPECT_TRUE(capture->contains(Level::Error, "vessiq_desktop",
                                "app state directory is not initialized; cannot update game directory"));
  EXPECT_TRUE(fresh.state.game_dir->try_read().value()->empty());
}

TEST_F(GameDirTest, TwoCallsAtOnceStartOneRuntime) {
  std::filesystem::create_directory(dir / "other");
  // Both tasks exist before either is run, so they can overlap. Looking for a runtime and starting
  // one must act as a single step, or both calls could find none and start two. The call that
  // comes second has to find the first one's runtime and send it the new folder.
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

// Runs `sql` on the database at `path` with the `sqlite3` program.
void run_sql(const std::filesystem::path& path, const std::string& sql) {
  // The SQL goes in through standard input, and `-bail` ends the program at the first error, so a
  // failing statement shows up as a non-zero status. `pclose` also waits for the program to end,
  // so the change is complete before the database is opened again.
  FILE* pipe = ::popen(("'" SQLITE3_CLI "' -bail '" + path.string() + "'").c_str(), "w");
  ASSERT_NE(pipe, nullptr);
  ASSERT_EQ(std::fwrite(sql.data(), 1, sql.size(), pipe), sql.size());
  ASSERT_EQ(::pclose(pipe), 0) << sql;
}

// A catalogue that cannot be read ends the command: nothing is published and no runtime starts, and the
// page's call is answered with the first line of why, naming the file.
TEST_F(GameDirTest, ABrokenCatalogueEndsTheCommandAndTheAnswerSaysWhy) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& db)> make;  // leaves the broken "game.db" at `db`
    // A fragment that is searched for inside the answer, not the whole text.
    const char* reason;
  };
  const auto demo = testing::demo_resources() / "game.db";
  // The returned function outlives this call, so it holds its own copies of `demo` and `sql`;
  // references to the parameter would dangle.
  const auto copy_then = [demo](std::string sql) {
    return [demo, sql](const std::filesystem::path& db) {
      std::filesystem::copy_file(demo, db);
      run_sql(db, sql);
    };
  };
  const std::vector<Case> cases = {
      {"missing", [](const std::filesystem::path&) {}, "unable to open database file"},
      {"corrupt",
       [](const std::filesystem::path& db) { std::ofstream(db, std::ios::binary) << std::string(4096, 'x'); },
       "file is not a database"},
      {"truncated",
       [demo](const std::filesystem::path& db) {
         std::filesystem::copy_file(demo, db);
         // Half the file still begins with a valid SQLite header, so it is recognised as a
         // database and fails as damaged, unlike the file of `x` bytes above, which fails on the
         // header.
         std::filesystem::resize_file(db, std::filesystem::file_size(db) / 2);
       },
       "malformed"},
      {"no genre table", copy_then("DROP TABLE genre;"), "no such table: genre"},
      {"no game_key column", copy_then("ALTER TABLE games DROP COLUMN game_key;"),
       "no such column: g.game_key"},
      {"players out of range", copy_then("UPDATE games SET game_maxplayers = -1;"),
       "error decoding column \"game_maxplayers\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vessiq::testing::TempDir resources;
    const auto db = resources / "game.db";
    c.make(db);
    // Replacing the application gives each case an untouched state, so the state directory has to
    // be set again.
    app = make_app(resources.path());
    set_state_dir();
    windows->clear();
    auto done = run(update_game_directory(app, games_dir().string()));
    ASSERT_FALSE(done);
    // The error of the direct call is a fixed text. The particular reason is found in the log and
    // in the page's answer, which the second half of the loop examines.
    EXPECT_EQ(done.error().message(), kCatalogueRequired);
    EXPECT_TRUE(capture->contains_text("Failed to load OVK games: "));
    EXPECT_EQ(std::filesystem::exists(db), std::string_view(c.name) != "missing");  // never created
    EXPECT_EQ(commands->runtimes_started.load(), 0);
    EXPECT_TRUE(windows->events().empty());
    EXPECT_TRUE((*app.state.catalog_ids->try_read())->empty());

    // The same command again, now by the route a page's call takes. The last argument of the
    // responder runs the delivery at once instead of handing it to another thread, and the promise
    // accepts one answer only: a second `set_value` would throw.
    auto answered = std::make_shared<std::promise<shell::Answer>>();
    shell::Invoke invoke{
        "update_game_directory", json::Value::Object{{"path", games_dir().string()}}, "main",
        shell::Responder(
            "update_game_directory", [answered](shell::Answer a) { answered->set_value(std::move(a)); },
            [](std::function<void()> deliver) { deliver(); })};
    auto future = answered->get_future();
    ASSERT_TRUE(invoke_handler(app, invoke));
    auto answer = future.get();
    // The call itself counts as answered; the failure is carried by the `catalogue_error` member,
    // so a page that checks only for success would miss it.
    ASSERT_TRUE(answer.ok);
    const json::Value* why = answer.value.find("catalogue_error");
    ASSERT_TRUE(why != nullptr && why->is_string()) << json::to_string(answer.value);
    EXPECT_TRUE(why->as_string().starts_with(db.string() + ": ")) << why->as_string();
    EXPECT_NE(why->as_string().find(c.reason), std::string::npos) << why->as_string();
    EXPECT_EQ(why->as_string().find('\n'), std::string::npos);
    EXPECT_TRUE(
        capture->contains(Level::Error, "vessiq_desktop",
                          "update_game_directory ended: game.db resource is required - cannot continue"));
  }
}

// A runtime that cannot start at all is logged and sent to the page as a runtime failure with its reason, in
// place of the events a started runtime would send; the next call tries again.
TEST_F(GameDirTest, ARuntimeThatCannotStartSaysWhyUntilTheNextCallStartsIt) {
  struct Case {
    std::string name;
    std::function<void()> break_it;
    std::function<void()> mend_it;
    std::string reason;  // how the reason begins
  };
  // Kept so that the second case can put the working network back.
  const auto network = app.services->peer_system.network;
  // The first case puts a directory where the `peer_id` file belongs; the second swaps the
  // function that supplies the network for one that returns an error. An empty `reason` makes the
  // prefix checks below accept any wording.
  const Case cases[] = {
      {"the peer id cannot be made", [&] { std::filesystem::create_directories(data_dir() / "peer_id"); },
       [&] { std::filesystem::remove(data_dir() / "peer_id"); }, ""},
      {"the identity cannot be read",
       [&] {
         app.services->peer_system.network = [] {
           return Result<std::shared_ptr<const peer::net::Network>>(
               fail("cannot read the peers' shared identity in /x: /x/key.pem: Permission denied"));
         };
       },
       [&] { app.services->peer_system.network = network; },
       "cannot read the peers' shared identity in /x: /x/key.pem: Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.break_it();
    windows->clear();
    capture.sink().clear();
    apply(games_dir());
    EXPECT_TRUE(capture->contains_text("Failed to initialize peer system: " + c.reason));
    EXPECT_EQ(windows->payloads("games-list-updated").size(), 1u);
    EXPECT_FALSE((*app.state.peer_command_tx->try_read())->has_value());
    const auto failed = windows->payloads("peer-runtime-failed");
    ASSERT_EQ(failed.size(), 1u);
    // The payload is a JSON array of the kind of failure and its reason. Only the beginning is
    // compared, because more text may follow the expected reason.
    EXPECT_TRUE(failed[0].starts_with(R"(["PeerRuntimeStart",")" + c.reason)) << failed[0];
    // A page whose listeners came late asks for the games and hears why again.
    run(request_games(app));
    // One payload from the failed start and an identical one from the request.
    EXPECT_EQ(windows->payloads("peer-runtime-failed"), std::vector<std::string>(2, failed[0]));

    c.mend_it();
    capture.sink().clear();
    apply(games_dir());
    EXPECT_TRUE(migrated());  // the same folder, but no runtime runs: the migration runs again
    EXPECT_TRUE((*app.state.peer_command_tx->try_read())->has_value());
    // The windows were not cleared since the failure, so an unchanged count of 2 means that the
    // successful start sent no further failure.
    EXPECT_EQ(windows->payloads("peer-runtime-failed").size(), 2u);
    windows->clear();
    // Once a runtime runs, the earlier reason must be forgotten, or a late page would be told of a
    // failure that is over.
    run(request_games(app));
    EXPECT_TRUE(windows->payloads("peer-runtime-failed").empty());
    // Back to no runtime, for the next case.
    run(shutdown_peer_runtime(app.state.peer_runtime));
    **app.state.peer_command_tx->try_write() = std::nullopt;
  }
}

}  // namespace
}  // namespace vessiq::desktop
