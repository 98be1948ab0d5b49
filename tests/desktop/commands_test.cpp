/*
 * Runs the desktop commands through the dispatcher, by name and with JSON arguments, and checks
 * what each call leaves behind: its answer, log records, install settings and peer command. A test
 * first shapes the shared app state with `given` or `playable`, then blocks in `call` until the
 * answer arrives. Peer commands go into a channel whose receiving end the fixture holds, so `sent`
 * can read them back with no peer runtime running. The Play tests instead run real shell scripts
 * and overlap calls on several threads, to check that a game is launched once at a time.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "desktop/desktop_support.hpp"
#include "desktop/dispatch.hpp"

namespace vessiq::desktop {
namespace {

using log::Level;
using testing::DesktopTest;

// What the app state holds for the peer runtime. None leaves the sender empty, Closed stores a
// sender whose receiver is gone, and Open keeps the receiver alive so that sends succeed.
enum class Runtime { None, Closed, Open };

struct CommandsTest : DesktopTest {
  // Filled only for Open. Holding the receiver here keeps the channel open after `given` has
  // returned.
  std::optional<peer::CommandReceiver> runtime_end;

  // Replaces the games, active operations, channel and settings together, so a table row inherits
  // nothing from the row before. Quake is the one known game, which makes an id such as "nope"
  // unknown. An empty `busy` means that the game has no entry among the active operations.
  void given(bool downloaded, bool installed, std::optional<peer::OperationKind> busy, Runtime runtime) {
    db::Game quake;
    quake.id = "quake";
    quake.name = "Quake";
    quake.downloaded = downloaded;
    quake.installed = installed;
    **app.state.games->try_write() = db::GameDb::from_games({quake});
    // This write guard lives until the function returns, so the lock is free again by the time a
    // test calls a command.
    auto active = app.state.active_operations->try_write();
    (*active)->clear();
    if (busy)
      (**active)["quake"] = *busy;
    // For Closed, `rx` is never moved out and dies at the end of this function, which closes the
    // channel under the stored sender. For None, the sender dies here as well.
    auto [tx, rx] = rt::unbounded_channel<peer::PeerCommand>();
    // Drops the receiver of an earlier `given`, so that `sent` finds nothing for None and Closed
    // instead of reading an old channel.
    runtime_end.reset();
    if (runtime == Runtime::Open)
      runtime_end.emplace(std::move(rx));
    **app.state.peer_command_tx->try_write() =
        runtime == Runtime::None ? std::nullopt : std::optional(std::move(tx));
    **app.state.install_settings->try_write() = {{"quake", InstallSettings{"Old", "english"}}};
  }

  // Quake installed with a start script; the elevator writes each command it is given as a line of `record`,
  // then runs `then`; a Play holds the game for `hold`.
  void playable(const std::filesystem::path& record, const std::string& then,
                std::chrono::milliseconds hold) {
    // Single quotes around the record's path keep any spaces in it intact for the shell. With an
    // empty `then` the script ends with the status of its echo; otherwise `then` decides how the
    // launch ends.
    use_elevator("elevator.sh", "echo \"$*\" >> '" + record.string() + "'\n" + then);
    app.services->platform.start_hold = hold;
    set_state_dir();
    dir.write("games/quake/game_start.cmd", "start");
    std::filesystem::create_directories(games_dir() / "quake" / "local");
  }

  // Calls a command through the dispatcher and waits for its answer.
  shell::Answer call(std::string command, json::Value args) {
    // A promise cannot be copied, so sharing it lets the callback be copied and keeps the promise
    // alive as long as the callback. It takes one value: a second answer to the same call would
    // throw.
    auto answered = std::make_shared<std::promise<shell::Answer>>();
    // The last argument runs a delivery at once on the thread that answers, so no event loop is
    // needed for the future to become ready.
    shell::Invoke invoke{command, std::move(args), "main",
                         shell::Responder(
                             command, [answered](shell::Answer a) { answered->set_value(std::move(a)); },
                             [](std::function<void()> deliver) { deliver(); })};
    auto future = answered->get_future();
    EXPECT_TRUE(invoke_handler(app, invoke)) << command;
    return future.get();
  }

  // Takes the oldest unread command without waiting. That is enough because a command is sent
  // before its call is answered, and `call` returns only after the answer.
  std::optional<peer::PeerCommand> sent() {
    if (!runtime_end)
      return std::nullopt;
    return runtime_end->try_recv();
  }
};

// The language has a leading space and capitals, and the name is wrapped in spaces and quotes, so
// the tests using these arguments also cover their clean-up to "german" and "Anna".
json::Value args3(std::string id) {
  return json::Value::Object{{"id", std::move(id)}, {"language", " DE"}, {"username", " \"Anna\" "}};
}
json::Value args1(std::string id) {
  return json::Value::Object{{"id", std::move(id)}};
}

// Checks the order of the guards as well as their outcome. Quake downloaded and installed with no
// runtime makes install_game warn about the runtime, not about being installed, so the runtime is
// checked first. A refusal is still a successful call that answers false.
TEST_F(CommandsTest, GuardMatrixAnswersAndWarnings) {
  using Kind = peer::OperationKind;
  struct Case {
    std::string command;
    json::Value args;
    bool downloaded, installed;
    std::optional<Kind> busy;
    Runtime runtime;
    // The answer as JSON text, so false, null and 0 can share one column.
    std::string answer;
    std::optional<log::CapturedRecord> record;  // the one record of the backend, if any
    std::optional<std::size_t> sent;            // the variant index of the command sent
  };
  // Records are compared whole, so a right message at the wrong level or target fails too.
  auto warn = [](std::string t) { return log::CapturedRecord{Level::Warn, "vessiq_desktop", std::move(t)}; };
  auto error = [](std::string t) {
    return log::CapturedRecord{Level::Error, "vessiq_desktop", std::move(t)};
  };
  const auto busy_warn = warn("Game already has an active operation: quake");
  const auto no_runtime = warn("Peer system not initialized yet");
  const auto closed = error("Failed to send message to peer: channel closed");
  // Positions of the alternatives in the peer::PeerCommand variant. They must follow its
  // declaration order: inserting or moving an alternative there shifts these numbers.
  constexpr std::size_t kListGames = 0, kGetGame = 1, kUpdateGame = 2, kInstallGame = 4, kUninstall = 5,
                        kRemove = 6, kCancel = 7, kPeerCount = 9;
  // With an open runtime and no active operation, install_game sends GetGame while the download is
  // missing, even if the game is installed, and InstallGame once it is downloaded but not
  // installed. Removal needs downloaded without installed, and cancelling needs an active
  // Downloading, not just any operation. update_game and uninstall_game pass an unknown id on and
  // answer true, while install_game and remove_downloaded_game refuse it. get_peer_count answers 0
  // in all three runtime states, and with no runtime it expects no record.
  const Case cases[] = {
      {"install_game",
       args3("quake"),
       false,
       false,
       Kind::Downloading,
       Runtime::Open,
       "false",
       busy_warn,
       {}},
      {"install_game",
       args3("nope"),
       false,
       false,
       {},
       Runtime::Open,
       "false",
       warn("Ignoring install request for unknown game: nope"),
       {}},
      {"install_game", args3("quake"), true, true, {}, Runtime::None, "false", no_runtime, {}},
      {"install_game", args3("quake"), false, false, {}, Runtime::Closed, "false", closed, {}},
      {"install_game", args3("quake"), true, false, {}, Runtime::Closed, "false", closed, {}},
      {"install_game", args3("quake"), false, true, {}, Runtime::Open, "true", {}, kGetGame},
      {"install_game", args3("quake"), true, false, {}, Runtime::Open, "true", {}, kInstallGame},
      {"install_game",
       args3("quake"),
       true,
       true,
       {},
       Runtime::Open,
       "false",
       log::CapturedRecord{Level::Info, "vessiq_desktop", "Game is already installed: quake"},
       {}},
      {"update_game",
       args3("quake"),
       true,
       true,
       Kind::RemovingDownload,
       Runtime::Open,
       "false",
       busy_warn,
       {}},
      {"update_game", args3("nope"), false, false, {}, Runtime::Open, "true", {}, kUpdateGame},
      {"update_game", args3("quake"), true, true, {}, Runtime::None, "false", no_runtime, {}},
      {"update_game", args3("quake"), true, true, {}, Runtime::Closed, "false", closed, {}},
      {"uninstall_game", args1("quake"), true, true, Kind::Installing, Runtime::Open, "false", busy_warn, {}},
      {"uninstall_game", args1("nope"), false, false, {}, Runtime::Open, "true", {}, kUninstall},
      {"uninstall_game", args1("quake"), true, true, {}, Runtime::None, "false", no_runtime, {}},
      {"uninstall_game", args1("quake"), true, true, {}, Runtime::Closed, "false", closed, {}},
      {"remove_downloaded_game",
       args1("quake"),
       true,
       false,
       Kind::Updating,
       Runtime::Open,
       "false",
       busy_warn,
       {}},
      {"remove_downloaded_game",
       args1("nope"),
       true,
       false,
       {},
       Runtime::Open,
       "false",
       warn("Ignoring downloaded-file removal for unknown game: nope"),
       {}},
      {"remove_downloaded_game",
       args1("quake"),
       true,
       true,
       {},
       Runtime::Open,
       "false",
       warn("Ignoring downloaded-file removal for quake: downloaded=true, installed=true"),
       {}},
      {"remove_downloaded_game",
       args1("quake"),
       false,
       false,
       {},
       Runtime::Open,
       "false",
       warn("Ignoring downloaded-file removal for quake: downloaded=false, installed=false"),
       {}},
      {"remove_downloaded_game", args1("quake"), true, false, {}, Runtime::None, "false", no_runtime, {}},
      {"remove_downloaded_game", args1("quake"), true, false, {}, Runtime::Closed, "false", closed, {}},
      {"remove_downloaded_game", args1("quake"), true, false, {}, Runtime::Open, "true", {}, kRemove},
      {"cancel_download",
       args1("quake"),
       false,
       false,
       {},
       Runtime::Open,
       "false",
       warn("Ignoring cancel request for inactive download: quake"),
       {}},
      {"cancel_download",
       args1("quake"),
       false,
       false,
       Kind::Installing,
       Runtime::Open,
       "false",
       warn("Ignoring cancel request for inactive download: quake"),
       {}},
      {"cancel_download",
       args1("quake"),
       false,
       false,
       Kind::Downloading,
       Runtime::None,
       "false",
       no_runtime,
       {}},
      {"cancel_download",
       args1("quake"),
       false,
       false,
       Kind::Downloading,
       Runtime::Closed,
       "false",
       closed,
       {}},
      {"cancel_download",
       args1("quake"),
       false,
       false,
       Kind::Downloading,
       Runtime::Open,
       "true",
       {},
       kCancel},
      {"request_games", json::Value::Object{}, false, false, {}, Runtime::None, "null", no_runtime, {}},
      {"request_games", json::Value::Object{}, false, false, {}, Runtime::Closed, "null", closed, {}},
      {"request_games", json::Value::Object{}, false, false, {}, Runtime::Open, "null", {}, kListGames},
      {"get_peer_count", json::Value::Object{}, false, false, {}, Runtime::None, "0", {}, {}},
      {"get_peer_count",
       json::Value::Object{},
       false,
       false,
       {},
       Runtime::Closed,
       "0",
       error("Failed to send GetPeerCount message to peer: channel closed"),
       {}},
      {"get_peer_count", json::Value::Object{}, false, false, {}, Runtime::Open, "0", {}, kPeerCount},
  };
  for (const auto& c : cases) {
    const std::string label = c.command + " " + json::to_string(c.args) + " answer " + c.answer;
    given(c.downloaded, c.installed, c.busy, c.runtime);
    // Cleared after the setup, so that only what the command itself logs is counted.
    capture.sink().clear();
    auto answer = call(c.command, c.args);
    ASSERT_TRUE(answer.ok) << label;
    EXPECT_EQ(json::to_string(answer.value), c.answer) << label;
    std::vector<log::CapturedRecord> records;
    // Less severe records than Info and those of other targets are left out, so a command may
    // write debug output without failing its row.
    for (const auto& r : capture->records())
      if (r.target == "vessiq_desktop" && r.level <= Level::Info)
        records.push_back(r);
    // A busy game is refused before that line is logged, so its row must keep its only record, the
    // warning.
    if (c.command == "update_game" && !c.busy)
      records.erase(records.begin());  // "Starting update for game: {}" comes first
    if (c.record) {
      // Fatal on purpose: the next line reads the first record and needs it to exist.
      ASSERT_EQ(records.size(), 1u) << label;
      EXPECT_EQ(records[0], *c.record) << label;
    } else {
      EXPECT_TRUE(records.empty()) << label << ": " << (records.empty() ? "" : records[0].message);
    }
    auto command = sent();
    EXPECT_EQ(command.has_value(), c.sent.has_value()) << label;
    // A mismatch in presence has been reported just above; the index is compared only when both
    // sides have one.
    if (command && c.sent) {
      EXPECT_EQ(command->index(), *c.sent) << label;
    }
  }
}

// `given` stores "Old" and "english" for quake each time, so every step can tell settings that
// were replaced, kept or removed.
TEST_F(CommandsTest, InstallSettingsTravelWithTheCommands) {
  given(false, false, {}, Runtime::Open);
  // With nothing downloaded yet, the settings cannot go along with an install, so they wait in the
  // state under the game's id and replace the old ones.
  EXPECT_EQ(json::to_string(call("install_game", args3("quake")).value), "true");
  EXPECT_EQ((**app.state.install_settings->try_read()).at("quake"), (InstallSettings{"Anna", "german"}));

  given(true, false, {}, Runtime::Open);
  call("install_game", args3("quake"));
  // Here the settings travel inside the command itself. std::get throws if a different command was
  // sent.
  auto install = std::get<peer::commands::InstallGame>(*sent());
  EXPECT_EQ(std::tie(install.id, install.player_name, install.language), std::tie("quake", "Anna", "german"));
  EXPECT_EQ((**app.state.install_settings->try_read()).at("quake").player_name, "Old");  // left in place

  given(true, true, {}, Runtime::Open);
  // An empty name falls back to "Commander", and "en" is stored as "english".
  call("update_game", json::Value::Object{{"id", "quake"}, {"language", "en"}, {"username", ""}});
  EXPECT_EQ((**app.state.install_settings->try_read()).at("quake"),
            (InstallSettings{"Commander", "english"}));

  // A failed send drops the pending settings; so does any cancel request.
  given(false, false, {}, Runtime::Closed);
  // The entry from `given` must be gone too, so a failed send removes what is stored and does not
  // merely skip the new settings.
  call("install_game", args3("quake"));
  EXPECT_FALSE((**app.state.install_settings->try_read()).contains("quake"));
  given(false, false, {}, Runtime::Open);
  // No download is active, so this request is refused, and yet it drops the settings.
  call("cancel_download", args1("quake"));
  EXPECT_FALSE((**app.state.install_settings->try_read()).contains("quake"));
}

// Bad arguments give a failed answer, unlike a guard's refusal, which is a successful false. The
// runtime is open and the game idle, so a body that ran regardless could show itself through a
// record or a sent command.
TEST_F(CommandsTest, ArgumentsAreReadBeforeTheBodyRuns) {
  given(false, false, {}, Runtime::Open);
  struct Case {
    std::string command;
    json::Value args;
    std::string error;
  };
  // Covers a missing key, a wrong type and an explicit null, which counts as a wrong type and not
  // as missing. The thumbnail row shows that keys must match exactly: `game_id` does not stand in
  // for `gameId`.
  const Case cases[] = {
      {"install_game", json::Value::Object{{"id", "quake"}, {"language", "de"}},
       "invalid args `username` for command `install_game`: command install_game missing required key "
       "username"},
      {"uninstall_game", json::Value::Object{{"id", 5}},
       "invalid args `id` for command `uninstall_game`: invalid type: number `5`, expected a string"},
      {"uninstall_game", json::Value::Object{{"id", nullptr}},
       "invalid args `id` for command `uninstall_game`: invalid type: null, expected a string"},
      {"get_game_thumbnail", json::Value::Object{{"game_id", "quake"}},
       "invalid args `gameId` for command `get_game_thumbnail`: command get_game_thumbnail missing required "
       "key gameId"},
      {"game_directory_exists", json::Value::Object{},
       "invalid args `path` for command `game_directory_exists`: command game_directory_exists missing "
       "required key path"},
  };
  for (const auto& c : cases) {
    capture.sink().clear();
    auto answer = call(c.command, c.args);
    EXPECT_FALSE(answer.ok) << c.command;
    EXPECT_EQ(answer.error, c.error);
    // No filter here, unlike in the guard matrix: even a debug record would fail the check.
    EXPECT_TRUE(capture->records().empty()) << c.command;
    EXPECT_FALSE(sent()) << c.command;
  }
  // Extra keys are ignored.
  EXPECT_EQ(
      json::to_string(call("cancel_download", json::Value::Object{{"id", "x"}, {"language", "de"}}).value),
      "false");

  // Names match exactly: capitals, a trailing space, an empty name and a known name with a suffix
  // are all turned away. The handler's false return is the whole result, so no responder callback
  // is set.
  for (const char* name : {"Install_game", "install_game ", "", "get_peer_count2"}) {
    shell::Invoke invoke{name, json::Value::Object{}, "main", shell::Responder()};
    EXPECT_FALSE(invoke_handler(app, invoke)) << name;
  }
}

// Only something that is a directory after links are resolved counts. A link to the games folder
// gives true, while a plain file, an empty path and a link to a missing target give false.
TEST_F(CommandsTest, GameDirectoryExistsFollowsLinksAndLogsNothing) {
  dir.write("file", "x");
  std::filesystem::create_directory_symlink(games_dir(), dir / "link");
  std::filesystem::create_symlink(dir / "missing", dir / "broken");
  const std::pair<std::string, bool> cases[] = {{games_dir().string(), true},
                                                {(dir / "link").string(), true},
                                                {"/", true},
                                                {(dir / "file").string(), false},
                                                {"", false},
                                                {(dir / "missing").string(), false},
                                                {(dir / "broken").string(), false}};
  for (const auto& [path, exists] : cases)
    EXPECT_EQ(json::to_string(call("game_directory_exists", json::Value::Object{{"path", path}}).value),
              exists ? "true" : "false")
        << path;
  EXPECT_TRUE(capture->records().empty());
}

// Two Plays of one game at once launch it once: the second is answered at once and ignored. The claim ends
// with the first Play, so a later Play launches the game again.
TEST_F(CommandsTest, ASecondPlayWhileTheFirstIsUnderWayIsIgnored) {
  const auto record = dir / "record.txt";
  // A hold of zero lets a Play end without keeping the game after its start.
  playable(record, "", std::chrono::milliseconds(0));
  dir.write("games/quake/game_setup.cmd", "setup");
  const auto lines = [&](std::ptrdiff_t count) { return lines_of(record, count); };

  {
    // The folder's lock holds whichever Play comes first before it launches anything.
    auto held = app.state.game_dir->try_write();
    ASSERT_TRUE(held);
    **held = games_dir().string();
    // `call` blocks, so each Play needs a thread of its own. Either may win the claim, and the
    // checks below do not depend on which one does.
    auto first = std::async(std::launch::async, [&] { return call("run_game", args3("quake")); });
    auto second = std::async(std::launch::async, [&] { return call("run_game", args3("quake")); });
    const std::string ignored = "Ignoring run request for quake: its launch is still under way";
    // Waits up to 1000 times 10 ms, about ten seconds, for the losing Play to be logged as
    // ignored.
    for (int i = 0; i < 1000 && !capture->contains(Level::Info, "vessiq_desktop", ignored); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(capture->contains(Level::Info, "vessiq_desktop", ignored));
    // Must come after the wait and before the futures are read. Released earlier, the first Play
    // could finish and let the second launch for real; released later, get() would wait on a Play
    // that is itself stuck on this lock.
    held.reset();
    EXPECT_TRUE(first.get().ok);
    EXPECT_TRUE(second.get().ok);
  }
  EXPECT_EQ(lines(2), 2);  // the setup and the start, once each
  // Only the start is added this time: the setup ran with the first Play and is not repeated.
  EXPECT_TRUE(call("run_game", args3("quake")).ok);
  EXPECT_EQ(lines(3), 3);  // the start again
  const auto text = vessiq::testing::read_text(record);
  EXPECT_EQ(std::ranges::count(text, '\n'), 3) << text;
  // Equal first and last positions mean that the setup's name does not occur twice.
  EXPECT_EQ(text.find("game_setup.cmd"), text.rfind("game_setup.cmd")) << text;
}

// A Play keeps the game for the hold after its start script was spawned (the time a game takes to show), so
// a second Play meanwhile starts no second copy. A start script that fails ends the hold at once, and the
// page hears why.
TEST_F(CommandsTest, APlayKeepsItsGameUntilTheHoldEndsOrItsStartFails) {
  const auto record = dir / "record.txt";
  // The script polls for this file, so the test decides when the start fails.
  const auto gate = dir / "gate";
  // Each start is recorded, then waits for the gate and fails.
  playable(record, "while [ ! -e '" + gate.string() + "' ]; do sleep 0.02; done\nexit 1\n",
           std::chrono::minutes(5));
  **app.state.game_dir->try_write() = games_dir().string();
  dir.write("data/games/quake/setup_done", "");
  const auto starts = [&](std::ptrdiff_t count) { return lines_of(record, count); };

  auto first = std::async(std::launch::async, [&] { return call("run_game", args3("quake")); });
  // The recorded line proves that the script is running, so the next Play surely falls within the
  // first one's hold.
  ASSERT_EQ(starts(1), 1);
  EXPECT_TRUE(call("run_game", args3("quake")).ok);  // within the hold: ignored
  EXPECT_TRUE(capture->contains(Level::Info, "vessiq_desktop",
                                "Ignoring run request for quake: its launch is still under way"));
  // A wait of zero only asks whether the answer is there; a timeout means that the first Play is
  // still holding the game.
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  // Creating the gate ends the script's loop, and it exits with status 1, the status quoted in the
  // reason below.
  dir.write("gate", "");
  EXPECT_TRUE(first.get().ok);  // long before the hold's end
  EXPECT_EQ(windows->payloads("game-failure-reason"),
            std::vector<std::string>{R"({"id":"quake","event":"game-run-failed","reason":"failed to run )"
                                     R"(game_start.cmd: it ended with status 1"})"});
  // This event carries just the id as JSON text, hence the quotes inside the string.
  EXPECT_EQ(windows->payloads("game-run-failed"), std::vector<std::string>{"\"quake\""});
  EXPECT_EQ(std::ranges::count(vessiq::testing::read_text(record), '\n'), 1);

  // Without this, the next call could keep the game for up to five minutes. The gate still exists,
  // so the new script does not wait either.
  app.services->platform.start_hold = std::chrono::milliseconds(0);
  EXPECT_TRUE(call("run_game", args3("quake")).ok);  // the hold is over: Play starts the game again
  EXPECT_EQ(starts(2), 2);
}

}  // namespace
}  // namespace vessiq::desktop
