#pragma once

// The desktop shell: the application builder and the running application on GTK 3 + WebKitGTK 4.1.
//
// A program registers plugins (in this order: store, dialog, log, process launching), an invoke
// handler for its own commands, managed state and a set-up hook, then builds the application from the
// application context (built on its own thread, `build_context_on_thread`) and runs it. The shell opens the
// configured windows on the embedded page under `app://localhost/`, checks every "plugin:…" call against the
// window permission set, answers every call exactly once on the GTK main thread, and delivers events to
// every window (or one) once its page has said that it is ready.
//
// Threads: the builder, `run`, the set-up hook, plugin commands and the invoke handler run on the main
// thread. `Responder`s, `emit`, `emit_to`, `run_on_main` and `exit` may be used from any thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "log/log.hpp"
#include "shell/context.hpp"
#include "shell/events.hpp"
#include "shell/invoke.hpp"
#include "shell/paths.hpp"
#include "shell/state.hpp"
#include "util/error.hpp"

namespace vessiq::shell {

class App;

/// The program's own commands. Answers false for a name it does not serve (the shell then rejects the call
/// with "command {} not found"); for a served call it answers through the invoke's responder.
using InvokeHandler = std::function<bool(App&, Invoke&)>;
/// Runs once on the main thread before any window opens; an error ends start-up.
using SetupHook = std::function<Result<>(App&)>;

enum class RunEvent { Ready, Exit };
using RunCallback = std::function<void(App&, RunEvent)>;

/// A plugin: a name (the part between "plugin:" and "|") and its command handler, which answers false for a
/// command it does not have.
struct Plugin {
  std::string name;
  std::function<bool(App&, std::string_view command, Invoke&)> handle;
  std::function<void(App&)> on_build;
};

namespace plugins {
/// The key-value store: load, get, set and save on files in the application data folder.
Plugin store();
/// The file dialogs: open (folder or file chooser).
Plugin dialog();
/// The logging plugin: standard output only, with `filter`.
Plugin log(vessiq::log::Filter filter);
/// Process launching ("shell"); its commands come with the desktop backend.
Plugin process();
}  // namespace plugins

/// Settings from the command line. `--automation` enables WebKit automation, so WebKitWebDriver can drive
/// the program; `--dialog-answer=PATH` / `--dialog-cancel` (with `--automation` only) answer folder dialogs
/// without showing them.
struct ShellOptions {
  bool automation = false;
  std::optional<std::optional<std::string>> dialog_answer;
  std::optional<std::filesystem::path> resource_dir;
};

/// Reads the shell's flags; other arguments are left for the program.
ShellOptions parse_shell_options(int argc, char** argv);

class Builder {
 public:
  Builder();
  Builder& plugin(Plugin plugin);
  Builder& invoke_handler(InvokeHandler handler);
  Builder& setup(SetupHook hook);
  Builder& options(ShellOptions options);
  /// Registers managed state; a second registration of one type is fatal.
  template <class T>
  Builder& manage(T value) {
    state_->manage(std::move(value));
    return *this;
  }
  /// Opens the display and prepares the application; fails when no display can be opened.
  Result<App> build(AppContext context);

 private:
  std::vector<Plugin> plugins_;
  InvokeHandler handler_;
  SetupHook setup_;
  ShellOptions options_;
  std::unique_ptr<StateRegistry> state_;
};

class App {
 public:
  struct Impl;
  explicit App(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  template <class T>
  T& state() const {
    return registry().get<T>();
  }
  const AppContext& context() const;
  const PathService& paths() const;
  const ShellOptions& options() const;

  /// Sends an event to every window and to the backend's listeners. Any thread.
  void emit(std::string event, json::Value payload) const;
  /// Sends an event to the window `label` (and the backend's listeners). Any thread.
  void emit_to(std::string label, std::string event, json::Value payload) const;
  /// Calls `callback` on the main thread for every event of that name; answers an id for `unlisten`.
  std::uint64_t listen(std::string event, ListenerRegistry::Callback callback) const;
  void unlisten(std::uint64_t id) const;
  /// Runs `fn` on the main thread. Any thread.
  void run_on_main(std::function<void()> fn) const;
  /// The labels of the open windows, sorted. Main thread.
  std::vector<std::string> window_labels() const;
  /// Ends the event loop. Any thread.
  void exit(int code = 0) const;

  /// Runs the set-up hook, opens the configured windows and runs the event loop; after it ends, saves the
  /// stores, reports `RunEvent::Exit` and ends the process.
  [[noreturn]] void run(RunCallback callback = {});
  /// As `run`, but returns the exit code.
  int run_return(RunCallback callback = {});

  Impl& impl() const { return *impl_; }

 private:
  StateRegistry& registry() const;
  std::shared_ptr<Impl> impl_;
};

/// The script that the shell injects into the top frame of its own pages: the frozen bridge
/// `window.__vessiq_ipc`, which passes each call to the relay of the shell's own script world.
extern const char* const kBridgeScript;
/// The relay, injected into every frame in the script world that alone holds the message handler; it tells
/// the shell the origin of the frame each call comes from.
extern const char* const kRelayScript;

/// The address of an application page for a configured URL ("index.html", "/?view=x"), or an error for an
/// address outside the application's origin.
Result<std::string> app_url(std::string_view url);

/// Whether an address belongs to the application's own origin `app://localhost`.
bool is_app_origin(std::string_view uri);

}  // namespace vessiq::shell
