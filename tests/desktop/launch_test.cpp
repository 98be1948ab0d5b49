/*
 * Checks how a Play or a server start turns into shell commands, and how failures come back to the
 * caller, the log and the page. Most tests put a small script in the elevator's place: it receives
 * the complete command line and writes it to a file, which the test splits into calls and
 * compares. Others run real scripts, with or without an elevator. Because run_game can return
 * before the start script has ended, the tests poll for files, log lines and events instead of
 * reading them at once.
 */
#include "desktop/launch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "desktop/desktop_support.hpp"
#include "peer/identity.hpp"

namespace vessiq::desktop {
namespace {

using log::Level;
using testing::DesktopTest;
using vessiq::testing::read_text;

// Splits the recorder's file into its calls: one line per argument, a line "--" after each call.
std::vector<std::vector<std::string>> calls_in(const std::string& text) {
  // Begins with one open call, and each "--" opens the next. The last one is therefore empty or
  // still incomplete, and is dropped at the end: "a\nb\n--\n" gives {a, b} and an empty call, of
  // which {a, b} stays. Empty text gives no calls.
  std::vector<std::vector<std::string>> calls(1);
  std::size_t start = 0;
  // Only lines that end in a newline are taken, so a half-written tail is ignored.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = text.substr(start, end - start);
    if (line == "--")
      calls.emplace_back();
    else
      calls.back().push_back(line);
  }
  calls.pop_back();
  return calls;
}

// The process's working folder for a scope.
struct ScopedWorkingFolder {
  // Initialised before the constructor's body runs, so it holds the folder from before the change.
  std::filesystem::path before = std::filesystem::current_path();
  explicit ScopedWorkingFolder(const std::filesystem::path& folder) { std::filesystem::current_path(folder); }
  ~ScopedWorkingFolder() { std::filesystem::current_path(before); }
};

// Sets up one installed game with setup, start and server scripts, and a recorder as the elevator.
// The recorder gets the command as its arguments and does not execute it, so the text inside these
// scripts matters only in tests that replace or reset the elevator.
struct LaunchTest : DesktopTest {
  std::filesystem::path record = dir / "record.txt";
  std::filesystem::path folder = games_dir() / "orbit-raiders";

  LaunchTest() {
    // One append per call: the calls of Plays that overlap would interleave line-by-line appends.
    auto recorder = dir.write("recorder.sh",
                              "#!/bin/sh\nt=$(mktemp)\n"
                              "{ for a in \"$@\"; do echo \"$a\"; done; echo --; } > \"$t\"\n"
                              "cat \"$t\" >> '" +
                                  record.string() + "'\nrm -f \"$t\"\n");
    // Includes the execute permission, without which the recorder could not be started as a
    // program.
    std::filesystem::permissions(recorder, std::filesystem::perms::owner_all);
    app.services->platform.elevated.elevator = recorder;
    // With no hold, run_game does not wait to see how the start script fares, so the tests need no
    // real delay.
    app.services->platform.start_hold = std::chrono::milliseconds(0);
    **app.state.game_dir->try_write() = games_dir().string();
    set_state_dir();
    dir.write("games/orbit-raiders/game_setup.cmd", "setup");
    dir.write("games/orbit-raiders/game_start.cmd", "start");
    dir.write("games/orbit-raiders/server_start.cmd", "server");
    // The "local" folder is what marks the game as installed; without it neither setup nor server
    // start runs.
    std::filesystem::create_directories(folder / "local");
  }

  // The recorded calls once there are `count` of them, sorted (the start script's call may come late).
  std::vector<std::vector<std::string>> calls(std::size_t count) {
    // Waits up to 1000 times 10 ms, about ten seconds. When the time is up it returns what there
    // is, so a missing call shows as a failed comparison and not as a hang.
    for (int i = 0; i < 1000 && calls_in(read_text(record)).size() < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto out = calls_in(read_text(record));
    // Sorting removes the order in time. Calls for one game first differ in the third argument,
    // where "hidden" sorts before "shown", so the setup is listed before the start.
    std::ranges::sort(out);
    return out;
  }

  // The whole command line for one script, with the language fixed to "de" at index 7; a test with
  // another language overwrites that element.
  std::vector<std::string> expected(const char* window, const char* script, const char* name = "Anna") {
    return {"/usr/bin/env",
            "--chdir=" + folder.string(),
            std::string("VESSIQ_WINDOW=") + window,
            "/bin/sh",
            (folder / script).string(),
            "local",
            "orbit-raiders",
            "de",
            name};
  }
};

TEST_F(LaunchTest, FirstPlayRunsSetupHiddenThenStartShownAndLaterPlaysOnlyStart) {
  // The raw inputs are untidy on purpose: " DE" must arrive as "de", and the quotation marks and
  // percent sign must be gone from the name.
  ASSERT_TRUE(run(run_game(app, "orbit-raiders", " DE", "\"Anna\"%")));
  EXPECT_EQ(calls(2),
            (std::vector{expected("hidden", "game_setup.cmd"), expected("shown", "game_start.cmd")}));
  EXPECT_TRUE(std::filesystem::exists(peer::setup_done_path(data_dir(), "orbit-raiders")));

  // The marker from the first Play now exists, so only one more call is expected: three in all,
  // two starts and one setup.
  ASSERT_TRUE(run(run_game(app, "orbit-raiders", "de", "Anna")));
  auto all = calls(3);
  EXPECT_EQ(std::ranges::count(all, expected("shown", "game_start.cmd")), 2);
  EXPECT_EQ(std::ranges::count(all, expected("hidden", "game_setup.cmd")), 1);
}

// A setup that does not run to a good end writes no marker, starts nothing, is logged, fails the call, and
// runs again at the next Play.
TEST_F(LaunchTest, ASetupThatFailsWritesNoMarkerAndStartsNothing) {
  struct Case {
    std::string name;
    std::string hidden;  // what the elevator does for the hidden setup; empty: it is missing
    std::string reason;
  };
  const auto elevator = dir / "elevator.sh";
  // Statuses 126 and 127 are read as the elevator not having run the command. Any other nonzero
  // status belongs to the script: the last case really executes the setup, whose "exit 3" gives
  // "it ended with status 3".
  const Case cases[] = {
      {"no elevator", "", "cannot start it through " + elevator.string() + ": No such file or directory"},
      {"the password prompt dismissed", "exit 126",
       elevator.string() + " did not run it: the elevation was declined (status 126)"},
      {"no authority to ask", "echo 'Error getting authority' >&2; exit 127",
       elevator.string() + " did not run it: the elevation was refused or failed (status 127)"},
      {"the setup script fails", "exec \"$@\"", "it ended with status 3"},
  };
  dir.write("games/orbit-raiders/game_setup.cmd", "exit 3\n");
  const auto recorder = app.services->platform.elevated.elevator;
  const auto marker = peer::setup_done_path(data_dir(), "orbit-raiders");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes away the script of the previous case. In the first case nothing is written in its
    // place, so starting it fails with "No such file or directory".
    std::filesystem::remove(elevator);
    if (!c.hidden.empty()) {
      // The third argument is VESSIQ_WINDOW=hidden for the setup; everything else is recorded.
      dir.write("elevator.sh", "#!/bin/sh\nif [ \"$3\" = VESSIQ_WINDOW=hidden ]; then " + c.hidden +
                                   "; fi\nexec '" + recorder->string() + "' \"$@\"\n");
      std::filesystem::permissions(elevator, std::filesystem::perms::owner_all);
    }
    app.services->platform.elevated.elevator = elevator;
    capture.sink().clear();
    auto ran = run(run_game(app, "orbit-raiders", "de", "Anna"));
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().chain(), "failed to run game_setup.cmd: " + c.reason);
    EXPECT_TRUE(
        capture->contains(Level::Error, "vessiq_desktop", "failed to run game_setup.cmd: " + c.reason));
    EXPECT_FALSE(std::filesystem::exists(marker));
    // The elevator passes everything but the hidden setup on to the recorder, so an absent record
    // proves that the start script was not attempted.
    EXPECT_FALSE(std::filesystem::exists(record));

    // The recorder ends with status 0 without executing the setup, so the next Play counts the
    // setup as done although game_setup.cmd still says "exit 3".
    app.services->platform.elevated.elevator = recorder;
    EXPECT_TRUE(run(run_game(app, "orbit-raiders", "de", "Anna")));
    EXPECT_EQ(calls(2),
              (std::vector{expected("hidden", "game_setup.cmd"), expected("shown", "game_start.cmd")}));
    EXPECT_TRUE(std::filesystem::exists(marker));
    // The next case must again begin with the setup not done and nothing recorded.
    std::filesystem::remove(marker);
    std::filesystem::remove(record);
  }
}

TEST_F(LaunchTest, SetupWithoutAnInstalledCopyStartsNothing) {
  // Only the installed copy goes; the scripts stay, so the missing folder alone must stop the
  // setup and the start.
  std::filesystem::remove_all(folder / "local");
  run(run_game(app, "orbit-raiders", "de", "Anna"));
  EXPECT_TRUE(capture->contains(Level::Warn, "vessiq_desktop",
                                "local install is missing for " + folder.string() + "; skipping game_setup"));
  EXPECT_FALSE(std::filesystem::exists(record));

  // With the setup done and no start script there is nothing to do and nothing to say.
  dir.write("data/games/orbit-raiders/setup_done", "");
  std::filesystem::remove(folder / "game_start.cmd");
  capture.sink().clear();
  run(run_game(app, "orbit-raiders", "de", "Anna"));
  EXPECT_TRUE(capture->records().empty());
}

TEST_F(LaunchTest, RefusalsOfBothCommands) {
  // None of these is a plain folder name: a parent step, a separator, a drive, an empty id and a
  // network path. Both commands must refuse them before they run a script.
  for (std::string id : {"..", "a/b", "C:", "", "\\\\srv\\share"}) {
    capture.sink().clear();
    run(run_game(app, id, "de", "x"));
    EXPECT_TRUE(
        capture->contains(Level::Warn, "vessiq_desktop", "Ignoring run request for invalid game id: " + id));
    EXPECT_FALSE(run(start_server(app, id, "de", "x")));
    EXPECT_TRUE(capture->contains(Level::Warn, "vessiq_desktop",
                                  "Ignoring server start request for invalid game id: " + id));
  }
  **app.state.game_dir->try_write() = "";
  run(run_game(app, "orbit-raiders", "de", "x"));
  EXPECT_FALSE(run(start_server(app, "orbit-raiders", "de", "x")));
  const auto missing = capture->records();
  // One record from each command. The two spaces in the message are right: the empty directory is
  // printed between them.
  EXPECT_EQ(std::ranges::count(
                missing, log::CapturedRecord{Level::Error, "vessiq_desktop", "games_folder  does not exist"}),
            2);
  EXPECT_FALSE(std::filesystem::exists(record));
}

TEST_F(LaunchTest, ServerStartNeedsTheInstalledCopyAndARegularScript) {
  EXPECT_TRUE(run(start_server(app, "orbit-raiders", "en", "")));
  // The empty player name passed above becomes "Commander", as in the install settings.
  auto expected_call = expected("shown", "server_start.cmd", "Commander");
  expected_call[7] = "en";
  EXPECT_EQ(calls(1), std::vector<std::vector<std::string>>{expected_call});
  // A server start neither runs the setup nor marks it as done, so the next Play still does both.
  EXPECT_FALSE(std::filesystem::exists(peer::setup_done_path(data_dir(), "orbit-raiders")));

  std::filesystem::remove(folder / "server_start.cmd");
  // A folder in the script's place: the path exists but is no regular file, and must be reported
  // as missing.
  std::filesystem::create_directory(folder / "server_start.cmd");
  EXPECT_FALSE(run(start_server(app, "orbit-raiders", "en", "")));
  EXPECT_TRUE(capture->contains(
      Level::Warn, "vessiq_desktop",
      "server start script is missing for orbit-raiders: " + (folder / "server_start.cmd").string()));
  std::filesystem::remove_all(folder / "local");
  EXPECT_FALSE(run(start_server(app, "orbit-raiders", "en", "")));
  EXPECT_TRUE(
      capture->contains(Level::Warn, "vessiq_desktop",
                        "local install is missing for " + folder.string() + "; skipping server_start.cmd"));
}

// The game folder is made absolute once, so a relative game directory runs its scripts as well.
TEST_F(LaunchTest, ARealScriptRunsThroughTheShellInTheGameFolder) {
  app.services->platform.elevated.elevator
      .reset();  // already root here, or a plain user starting a test game
  const auto out = dir / "ran.txt";
  // printf repeats its format for each argument, so each value ends in "|". The text goes to a
  // ".tmp" file that is then renamed, so the loop waiting for the final name cannot read half of
  // it.
  dir.write("games/orbit-raiders/game_start.cmd", "printf '%s|' \"$@\" \"$(pwd)\" \"$VESSIQ_WINDOW\" > '" +
                                                      out.string() + ".tmp'\nmv '" + out.string() +
                                                      ".tmp' '" + out.string() + "'\n");
  // With the marker in place the setup is skipped and only the start script runs.
  dir.write("data/games/orbit-raiders/setup_done", "");
  // "games" from the test's folder: entered twice, it would not be found the second time.
  const ScopedWorkingFolder in_test_folder(dir.path());
  for (const auto& game_dir : {games_dir(), std::filesystem::path("games")}) {
    SCOPED_TRACE(game_dir.string());
    **app.state.game_dir->try_write() = game_dir.string();
    std::filesystem::remove(out);
    ASSERT_TRUE(run(run_game(app, "orbit-raiders", "de", "Zoë")));
    for (int i = 0; i < 1000 && !std::filesystem::exists(out); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The folder is compared in its link-free form, and the same text is expected for the absolute
    // and the relative game directory.
    EXPECT_EQ(read_text(out),
              "local|orbit-raiders|de|Zoë|" + std::filesystem::canonical(folder).string() + "|shown|");
  }
}

TEST_F(LaunchTest, AStartThatFailsIsLogged) {
  app.services->platform.elevated.elevator.reset();
  dir.write("games/orbit-raiders/game_start.cmd", "exit 4\n");
  dir.write("data/games/orbit-raiders/setup_done", "");
  // The call succeeds because the script was started; its bad end comes later and is visible only
  // in the log, hence the polling.
  ASSERT_TRUE(run(run_game(app, "orbit-raiders", "de", "Anna")));
  const auto message = (folder / "game_start.cmd").string() + " failed: it ended with status 4";
  for (int i = 0; i < 1000 && !capture->contains(Level::Error, "vessiq_desktop", message); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(capture->contains(Level::Error, "vessiq_desktop", message));
}

// After the hold, a start whose elevation fails (a password prompt dismissed late) still reaches the page
// with its reason; a game that ends badly after it has run is only logged.
TEST_F(LaunchTest, AfterTheHoldOnlyAFailedElevationReachesThePage) {
  struct Case {
    int status;
    std::string reported;  // empty: only logged
  };
  const auto elevator = dir / "elevator.sh";
  const auto gate = dir / "gate";
  const Case cases[] = {
      {126, "failed to run game_start.cmd: " + elevator.string() +
                " did not run it: the elevation was declined (status 126)"},
      {127, "failed to run game_start.cmd: " + elevator.string() +
                " did not run it: the elevation was refused or failed (status 127)"},
      {3, ""},
  };
  dir.write("data/games/orbit-raiders/setup_done", "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // A gate left from the previous case would let the elevator end at once, perhaps before
    // run_game has returned.
    std::filesystem::remove(gate);
    // The elevator blocks until the gate file appears, so the test decides when it ends: surely
    // after the hold.
    use_elevator("elevator.sh", "while [ ! -e '" + gate.string() + "' ]; do sleep 0.02; done\nexit " +
                                    std::to_string(c.status) + "\n");
    windows->clear();
    capture.sink().clear();
    ASSERT_TRUE(run(run_game(app, "orbit-raiders", "de", "Anna")));  // the hold is over
    dir.write("gate", "");
    const auto logged = [&] {
      // Matches only the beginning, since the rest of the message differs from case to case.
      return capture->contains_text((folder / "game_start.cmd").string() + " failed: ");
    };
    for (int i = 0; i < 1000 && !logged(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(logged());
    if (c.reported.empty()) {
      EXPECT_TRUE(windows->events().empty());
      continue;
    }
    // The log line may come before the events. "game-run-failed" is the second of the two, so once
    // it is there the reason has arrived as well.
    for (int i = 0; i < 1000 && windows->payloads("game-run-failed").empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(windows->events(),
              (std::vector<std::pair<std::string, std::string>>{
                  {"game-failure-reason",
                   R"({"id":"orbit-raiders","event":"game-run-failed","reason":")" + c.reported + "\"}"},
                  {"game-run-failed", "\"orbit-raiders\""}}));
  }
}

}  // namespace
}  // namespace vessiq::desktop
