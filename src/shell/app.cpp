/*
 * Assembles the application and drives its life from GTK initialisation to the exit code. The
 * builder collects plugins, handler, hook and options and moves them into one shared Impl, which
 * App handles refer to. Running goes through the set-up hook, window creation, the Ready callback,
 * the GTK loop, saving the stores and the Exit callback, in that order. Events and exit requests
 * are passed to the main context, so other threads can issue them while the loop runs.
 */
#include "shell/app.hpp"

#include <glib-unix.h>

#include <csignal>
#include <cstdlib>

#include "shell/app_impl.hpp"

namespace vessiq::shell {

// Handed to g_main_context_invoke_full: runs once on the main thread, then is deleted.
void post_main(std::function<void()> fn) {
  // GLib carries only a plain pointer, so the function moves to the heap and the destroy notifier
  // frees it after the call. When the calling thread already owns the default context, GLib runs
  // it at once, before post_main returns; callers should not hold a lock that the function takes.
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

ShellOptions parse_shell_options(int argc, char** argv) {
  ShellOptions o;
  // Unknown arguments are skipped without an error, and a later option overrides an earlier one of
  // the same kind. The numbers 16 and 15 are the lengths of the prefixes, including the equals
  // sign.
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--automation")
      o.automation = true;
    else if (a.starts_with("--dialog-answer="))
      o.dialog_answer = std::optional<std::string>(std::string(a.substr(16)));
    else if (a == "--dialog-cancel")
      o.dialog_answer = std::optional<std::string>();
    else if (a.starts_with("--resource-dir="))
      o.resource_dir = std::filesystem::path(std::string(a.substr(15)));
  }
  return o;
}

Builder::Builder() : state_(std::make_unique<StateRegistry>()) {}

Builder& Builder::plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  handler_ = std::move(handler);
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
Builder& Builder::options(ShellOptions options) {
  options_ = std::move(options);
  return *this;
}

Result<App> Builder::build(AppContext context) {
  // Unlike gtk_init, this variant returns on failure, so the caller gets an error and the process
  // goes on.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0'))
      return fail("cannot open a display: neither DISPLAY nor WAYLAND_DISPLAY is set");
    return fail("cannot open a display: {} cannot be reached", display != nullptr ? display : wayland);
  }
  auto impl = std::make_shared<App::Impl>(std::move(context), std::move(state_), std::move(options_));
  // The registry has moved into Impl; a fresh one keeps the builder's pointer non-null.
  state_ = std::make_unique<StateRegistry>();
  impl->plugins = std::move(plugins_);
  impl->handler = std::move(handler_);
  impl->setup = std::move(setup_);

  impl->web_context = webkit_web_context_new_ephemeral();
  // Passed as a raw pointer without a destroy notifier, so Impl must outlive the requests that the
  // context serves.
  webkit_web_context_register_uri_scheme(impl->web_context, "app", on_app_scheme, impl.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
  if (impl->options.automation) {
    webkit_web_context_set_automation_allowed(impl->web_context, TRUE);
    g_signal_connect(impl->web_context, "automation-started", G_CALLBACK(on_automation_started), impl.get());
  }
  // Plugins are called in the order they were added, once the web context is configured but before
  // any window is made.
  App app(impl);
  for (auto& p : impl->plugins)
    if (p.on_build)
      p.on_build(app);
  return app;
}

StateRegistry& App::registry() const {
  return *impl_->state;
}
const AppContext& App::context() const {
  return impl_->context;
}
const PathService& App::paths() const {
  return impl_->paths;
}
const ShellOptions& App::options() const {
  return impl_->options;
}

void App::emit(std::string event, json::Value payload) const {
  // A queued event does not keep the application alive; if Impl is gone by the time it runs, the
  // event is dropped.
  std::weak_ptr<Impl> weak = impl_;
  post_main([weak, event = std::move(event), payload = std::move(payload)] {
    if (auto impl = weak.lock())
      impl->emit_main(event, payload, nullptr);
  });
}

void App::emit_to(std::string label, std::string event, json::Value payload) const {
  std::weak_ptr<Impl> weak = impl_;
  post_main([weak, label = std::move(label), event = std::move(event), payload = std::move(payload)] {
    if (auto impl = weak.lock())
      impl->emit_main(event, payload, &label);
  });
}

std::uint64_t App::listen(std::string event, ListenerRegistry::Callback callback) const {
  return impl_->listeners.add_backend(std::move(event), std::move(callback));
}

void App::unlisten(std::uint64_t id) const {
  impl_->listeners.remove_backend(id);
}

void App::run_on_main(std::function<void()> fn) const {
  post_main(std::move(fn));
}

std::vector<std::string> App::window_labels() const {
  std::vector<std::string> out;
  for (const auto& [label, w] : impl_->windows)
    out.push_back(label);
  return out;
}

void App::exit(int code) const {
  std::weak_ptr<Impl> weak = impl_;
  post_main([weak, code] {
    auto impl = weak.lock();
    if (!impl)
      return;
    impl->exit_code = code;
    // gtk_main_quit needs a running loop, so outside it only the exit code is recorded.
    if (impl->running)
      gtk_main_quit();
  });
}

int App::run_return(RunCallback callback) {
  // Stored as a raw pointer, so this App must stay where it is while Impl uses it.
  impl_->app = this;
  if (impl_->setup) {
    if (auto r = impl_->setup(*this); !r)
      fatal(fmt::format("error while running the set-up hook: {}", r.error()));
  }
  for (const auto& config : impl_->context.config.windows) {
    if (!config.create)
      continue;
    if (auto w = impl_->create_window(config); !w)
      fatal(fmt::format("failed to open window {}: {}", config.label, w.error()));
  }
  if (callback)
    callback(*this, RunEvent::Ready);
  // Without a window nothing could end the loop by closing, so it is skipped and the exit steps
  // follow directly.
  if (!impl_->windows.empty()) {
    // SIGINT and SIGTERM end the loop as closing the last window does, so the orderly exit below runs; once
    // the loop has ended, a second signal ends the process at once.
    auto quit = [](gpointer) -> gboolean {
      gtk_main_quit();
      // Keeps the source installed, so the removal after the loop still finds its id.
      return G_SOURCE_CONTINUE;
    };
    const guint on_int = g_unix_signal_add(SIGINT, quit, nullptr);
    const guint on_term = g_unix_signal_add(SIGTERM, quit, nullptr);
    impl_->running = true;
    gtk_main();
    impl_->running = false;
    g_source_remove(on_int);
    g_source_remove(on_term);
  }
  // Stores are saved before the Exit callback runs, so changes made in that callback come after
  // this save.
  impl_->save_stores();
  if (callback)
    callback(*this, RunEvent::Exit);
  // Windows still open when the loop ended by `exit` go with the process.
  return impl_->exit_code;
}

void App::run(RunCallback callback) {
  int code = run_return(std::move(callback));
  // std::exit does not unwind the stack, so destructors of the callers' local objects do not run.
  std::exit(code);
}

}  // namespace vessiq::shell
