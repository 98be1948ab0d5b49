#pragma once

// Internals of the shell's running application: the window record, the application's state behind `App`,
// and the pieces its units share.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "shell/store.hpp"

namespace vessiq::shell {

inline constexpr std::string_view kTarget = "vessiq_shell";
inline constexpr std::string_view kOrigin = "app://localhost";
// The script world of the relay, where alone the message handler exists.
inline constexpr const char* kBridgeWorld = "vessiq-bridge";
inline constexpr std::size_t kMaxPendingEvents = 512;

/// Runs `fn` once on the main thread. Any thread.
void post_main(std::function<void()> fn);

/// One open window: its GTK window and web view, and the events held until its page says it is ready.
struct Window {
  App::Impl* impl = nullptr;
  std::string label;
  GtkWidget* gtk = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  gulong message_handler = 0;
  bool ready = false;
  std::deque<std::string> pending;
};

struct App::Impl {
  AppContext context;
  std::unique_ptr<StateRegistry> state;
  PathService paths;
  ShellOptions options;
  std::vector<Plugin> plugins;
  InvokeHandler handler;
  SetupHook setup;
  ListenerRegistry listeners;
  WebKitWebContext* web_context = nullptr;
  std::map<std::string, std::unique_ptr<Window>> windows;
  std::unique_ptr<StoreCollection> stores;
  std::map<std::uint64_t, guint> store_timers;
  int exit_code = 0;
  bool main_given_to_automation = false;
  int automation_windows = 0;
  bool running = false;
  App* app = nullptr;  // the handle that runs the loop

  Impl(AppContext ctx, std::unique_ptr<StateRegistry> st, ShellOptions opts)
      : context(std::move(ctx)),
        state(std::move(st)),
        paths(context.config.identifier, opts.resource_dir),
        options(std::move(opts)) {}

  // --- windows -------------------------------------------------------------------------------------------

  Result<Window*> create_window(const WindowConfig& config);
  void destroy_window(const std::string& label);
  void deliver(Window& w, const std::string& script) {
    if (w.ready) {
      webkit_web_view_evaluate_javascript(w.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                          nullptr);
      return;
    }
    if (w.pending.size() == kMaxPendingEvents)
      w.pending.pop_front();
    w.pending.push_back(script);
  }
  void emit_main(const std::string& event, const json::Value& payload, const std::string* target) {
    std::string script = event_delivery_script(event, payload);
    for (auto& [label, w] : windows)
      if (target == nullptr || *target == label)
        deliver(*w, script);
    Event ev{event, payload};
    for (const auto& cb : listeners.backend_for(event))
      cb(ev);
  }

  // --- bridge --------------------------------------------------------------------------------------------

  void on_message(Window& w, JSCValue* msg, WebKitScriptMessageReply* reply);
  void dispatch(Invoke& inv, bool local);
  bool core_event(std::string_view cmd, Invoke& inv);
  bool core_window(std::string_view cmd, Invoke& inv);
  bool core_webview(std::string_view cmd, Invoke& inv);

  // --- plugins -------------------------------------------------------------------------------------------

  Result<StoreCollection*> store_collection() {
    if (!stores) {
      VESSIQ_TRY_ASSIGN(auto dir, paths.app_data_dir());
      stores = std::make_unique<StoreCollection>(dir);
    }
    return stores.get();
  }
  void schedule_store_save(std::uint64_t rid);
  void save_stores() {
    for (auto& [rid, id] : store_timers)
      g_source_remove(id);
    store_timers.clear();
    if (stores)
      if (auto r = stores->save_all(); !r)
        log::error(kTarget, "Failed to save a store: {}", r.error());
  }
};

/// The handler of the `app://` scheme: serves the embedded files of `App::Impl` (`data`).
void on_app_scheme(WebKitURISchemeRequest* request, gpointer data);
/// Names the application to a starting automation session and opens its windows on request.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data);

}  // namespace vessiq::shell
