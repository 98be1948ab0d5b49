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
  std::vector<std::vector<std::string>> calls(1);
  std::size_t start = 0;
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

struct LaunchTest : DesktopTest {
  std::filesystem::path record = dir / "record.txt";
  std::filesystem::path folder = games_dir() / "orbit-raiders";

  LaunchTest() {
    // One append per call: the two scripts of a Play run side by side, and line-by-line appends would
    // interleave.
    auto recorder = dir.write("recorder.sh",
                              "#!/bin/sh\nt=$(mktemp)\n"
                              "{ for a in \"$@\"; do echo \"$a\"; done; echo --; } > \"$t\"\n"
                              "cat \"$t\" >> '" +
                                  record.string() + "'\nrm -f \"$t\"\n");
    std::filesystem::permissions(recorder, std::filesystem::perms::owner_all);
    app.services->platform.elevated.elevator = recorder;
    **app.state.game_dir->try_write() = games_dir().string();
    set_state_dir();
    dir.write("games/orbit-raiders/game_setup.cmd", "setup");
    dir.write("games/orbit-raiders/game_start.cmd", "start");
    dir.write("games/orbit-raiders/server_start.cmd", "server");
    std::filesystem::create_directories(folder / "local");
  }

  // The recorded calls once there are `count` of them, sorted (two scripts of one Play start side by side).
  std::vector<std::vector<std::string>> calls(std::size_t count) {
    for (int i = 0; i < 1000 && calls_in(read_text(record)).size() < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto out = calls_in(read_text(record));
    std::ranges::sort(out);
    return out;
  }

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

TEST(ScriptCommandLine, QuotesTheScriptAndItsFourArguments) {
  EXPECT_EQ(build_script_command_line("C:\\games\\x\\game_setup.cmd", "x", "de", "Anna Lena"),
            R"(/d /s /c ""C:\games\x\game_setup.cmd" "local" "x" "de" "Anna Lena"")");
  ScriptCommand server{"/k", "C:\\games\\x\\server_start.cmd", "x", "en", "Commander"};
  EXPECT_EQ(server.parameter_line(),
            R"(/d /s /k ""C:\games\x\server_start.cmd" "local" "x" "en" "Commander"")");
}

TEST_F(LaunchTest, FirstPlayRunsSetupHiddenThenStartShownAndLaterPlaysOnlyStart) {
  run(run_game(app, "orbit-raiders", " DE", "\"Anna\"%"));
  EXPECT_EQ(calls(2),
            (std::vector{expected("hidden", "game_setup.cmd"), expected("shown", "game_start.cmd")}));
  EXPECT_TRUE(std::filesystem::exists(peer::setup_done_path(data_dir(), "orbit-raiders")));

  run(run_game(app, "orbit-raiders", "de", "Anna"));
  auto all = calls(3);
  EXPECT_EQ(std::ranges::count(all, expected("shown", "game_start.cmd")), 2);
  EXPECT_EQ(std::ranges::count(all, expected("hidden", "game_setup.cmd")), 1);
}

TEST_F(LaunchTest, ASetupThatCannotStartWritesNoMarkerAndStartsNothing) {
  app.services->platform.elevated.elevator = dir / "no-such-elevator";
  run(run_game(app, "orbit-raiders", "de", "Anna"));
  EXPECT_TRUE(capture->contains(Level::Error, "vessiq_desktop", "failed to run game_setup.cmd"));
  EXPECT_FALSE(std::filesystem::exists(peer::setup_done_path(data_dir(), "orbit-raiders")));
  EXPECT_FALSE(capture->contains_text("game_start.cmd"));
  EXPECT_FALSE(std::filesystem::exists(record));
}

TEST_F(LaunchTest, SetupWithoutAnInstalledCopyStartsNothing) {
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
  EXPECT_EQ(std::ranges::count(
                missing, log::CapturedRecord{Level::Error, "vessiq_desktop", "games_folder  does not exist"}),
            2);
  EXPECT_FALSE(std::filesystem::exists(record));
}

TEST_F(LaunchTest, ServerStartNeedsTheInstalledCopyAndARegularScript) {
  EXPECT_TRUE(run(start_server(app, "orbit-raiders", "en", "")));
  auto expected_call = expected("shown", "server_start.cmd", "Commander");
  expected_call[7] = "en";
  EXPECT_EQ(calls(1), std::vector<std::vector<std::string>>{expected_call});
  EXPECT_FALSE(std::filesystem::exists(peer::setup_done_path(data_dir(), "orbit-raiders")));

  std::filesystem::remove(folder / "server_start.cmd");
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

TEST_F(LaunchTest, ARealScriptRunsThroughTheShellInTheGameFolder) {
  app.services->platform.elevated.elevator
      .reset();  // already root here, or a plain user starting a test game
  const auto out = dir / "ran.txt";
  dir.write("games/orbit-raiders/game_start.cmd", "printf '%s|' \"$@\" \"$(pwd)\" \"$VESSIQ_WINDOW\" > '" +
                                                      out.string() + ".tmp'\nmv '" + out.string() +
                                                      ".tmp' '" + out.string() + "'\n");
  dir.write("data/games/orbit-raiders/setup_done", "");
  run(run_game(app, "orbit-raiders", "de", "Zoë"));
  for (int i = 0; i < 1000 && !std::filesystem::exists(out); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(read_text(out),
            "local|orbit-raiders|de|Zoë|" + std::filesystem::canonical(folder).string() + "|shown|");
}

}  // namespace
}  // namespace vessiq::desktop
