#pragma once

// A desktop backend without a window: the managed state, a recording emitter, temporary data and game
// folders, the demo catalogue as the resources, and a peer runtime whose parts are stand-ins that record the
// commands they receive.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "desktop/app_handle.hpp"
#include "json/value.hpp"
#include "log/capture.hpp"
#include "support/rt_test_support.hpp"
#include "support/temp_dir.hpp"

namespace vessiq::desktop::testing {

namespace fs = std::filesystem;

/// What the windows received: event names with their compact JSON payloads.
class Windows {
 public:
  Result<void> emit(const std::string& event, const json::Value& payload);
  std::vector<std::pair<std::string, std::string>> events() const;
  /// The payloads of one event, in order.
  std::vector<std::string> payloads(const std::string& event) const;
  void clear();
  /// Every emit fails with "window is gone" from now on.
  void fail_emits() { failing_ = true; }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::atomic<bool> failing_{false};
};

/// The commands that the stand-in runtimes received, and how many runtimes were started.
class CommandLog {
 public:
  void add(const peer::PeerCommand& command);
  std::vector<peer::PeerCommand> commands() const;
  /// The commands' variant indexes, in order.
  std::vector<std::size_t> kinds() const;
  void clear();
  std::atomic<int> runtimes_started{0};

 private:
  mutable std::mutex mutex_;
  std::vector<peer::PeerCommand> commands_;
};

/// Runtime parts that do nothing but wait for the shutdown, with a command loop that records.
peer::RuntimeParts recording_parts(std::shared_ptr<CommandLog> log);

class DesktopTest : public rt::RtTest {
 protected:
  DesktopTest();
  /// Stops the runtime that the test started, before the asynchronous runtime goes.
  ~DesktopTest() override;

  /// An application whose resource folder is `resources` (the demo catalogue by default).
  AppHandle make_app(fs::path resources);
  /// Sets the application state directory as the set-up hook does.
  void set_state_dir() { app.state.app_state_dir.set(data_dir()); }
  fs::path data_dir() const { return dir / "data"; }
  fs::path games_dir() const { return dir / "games"; }
  /// Loads the demo catalogue into the state, without a game directory.
  void load_catalogue();
  /// Starts a stand-in runtime, as the first `update_game_directory` does, on `games_dir()`.
  void start_runtime();
  /// A command sender whose receiver is gone.
  void close_runtime_channel();
  /// Writes the shell script `name` with `body` into the test's folder and runs game scripts through it, as
  /// through pkexec.
  fs::path use_elevator(const std::string& name, const std::string& body);
  /// The number of lines in `file` once it holds `count`, or after 10 s.
  static std::ptrdiff_t lines_of(const fs::path& file, std::ptrdiff_t count);

  log::ScopedCapture capture;
  vessiq::testing::TempDir dir;
  std::shared_ptr<Windows> windows = std::make_shared<Windows>();
  std::shared_ptr<CommandLog> commands = std::make_shared<CommandLog>();
  std::optional<peer::EventReceiver> events;  // the backend's end of the event channel
  AppHandle app;
};

/// The demo catalogue and its pictures, as the build puts them beside `vessiq`.
fs::path demo_resources();

}  // namespace vessiq::desktop::testing
