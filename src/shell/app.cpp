#include "shell/app.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <deque>
#include <map>

#include "shell/store.hpp"

namespace vessiq::shell {
namespace {

constexpr std::string_view kTarget = "vessiq_shell";
constexpr std::string_view kOrigin = "app://localhost";
// The script world of the relay, where alone the message handler exists.
constexpr const char* kBridgeWorld = "vessiq-bridge";
constexpr std::size_t kMaxPendingEvents = 512;

// Handed to g_main_context_invoke_full: runs once on the main thread, then is deleted.
void post_main(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

std::string jsc_string(JSCValue* obj, const char* name) {
  JSCValue* v = jsc_value_object_get_property(obj, name);
  std::string out;
  if (v != nullptr && jsc_value_is_string(v)) {
    char* s = jsc_value_to_string(v);
    out = s;
    g_free(s);
  }
  if (v != nullptr)
    g_object_unref(v);
  return out;
}

bool valid_label(std::string_view label) {
  if (label.empty())
    return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return g_ascii_isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

}  // namespace

bool is_app_origin(std::string_view uri) {
  return uri.starts_with(kOrigin) && uri.size() > kOrigin.size() &&
         (uri[kOrigin.size()] == '/' || uri[kOrigin.size()] == '?' || uri[kOrigin.size()] == '#');
}

Result<std::string> app_url(std::string_view url) {
  if (url.find("://") != std::string_view::npos || url.starts_with("//")) {
    if (is_app_origin(url))
      return std::string(url);
    return fail("only pages of the application may be opened, not {}", url);
  }
  std::string out(kOrigin);
  if (!url.starts_with('/'))
    out += '/';
  out += url;
  return out;
}

// The page's side of the bridge, in the page's own script world: `window.__vessiq_ipc`. It cannot reach the
// message handler itself; it hands each call to the relay below as a DOM event on its document and takes the
// answer from another.
const char* const kBridgeScript = R"JS((function () {
  if (window.__vessiq_ipc) return;
  var calls = new Map();
  var nextCall = 1;
  var send = function (request) {
    return new Promise(function (resolve, reject) {
      var id = nextCall++;
      request.id = id;
      var text;
      try { text = JSON.stringify(request); } catch (err) { reject(err); return; }
      calls.set(id, { resolve: resolve, reject: reject });
      document.dispatchEvent(new CustomEvent('vessiq-ipc-request', { detail: text }));
    });
  };
  document.addEventListener('vessiq-ipc-reply', function (e) {
    var answer;
    try { answer = JSON.parse(e.detail); } catch (err) { return; }
    var call = answer && calls.get(answer.id);
    if (!call) return;
    calls.delete(answer.id);
    if (answer.ok) call.resolve(answer.value); else call.reject(new Error(answer.error));
  });
  var listeners = new Map();
  var nextId = 1;
  var bridge = {
    invoke: function (cmd, args) {
      return send({ kind: 'invoke', cmd: String(cmd), args: args === undefined ? {} : args });
    },
    ready: function () { send({ kind: 'ready' }); },
    addListener: function (event, fn) {
      var id = nextId++;
      var m = listeners.get(event);
      if (!m) { m = new Map(); listeners.set(event, m); }
      m.set(id, fn);
      return id;
    },
    removeListener: function (event, id) {
      var m = listeners.get(event);
      if (m) m.delete(id);
    },
    __emit: function (event, payload) {
      var m = listeners.get(event);
      if (!m) return;
      Array.from(m.entries()).forEach(function (e) {
        try { e[1]({ event: event, id: e[0], payload: payload }); } catch (err) { console.error(err); }
      });
    }
  };
  Object.defineProperty(window, '__vessiq_ipc',
      { value: Object.freeze(bridge), writable: false, configurable: false, enumerable: false });
})();)JS";

// The relay, in the shell's own script world of every frame: the only code that can post to the message
// handler. It adds the origin of the document it runs in (`self.origin`: "null" for a sandboxed frame, where
// `location.origin` would still name the address), which no page script can change, and the shell judges each
// call by it.
const char* const kRelayScript = R"JS((function () {
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vessiq;
  if (!handler) return;
  var post = handler.postMessage.bind(handler);
  document.addEventListener('vessiq-ipc-request', function (e) {
    var request;
    try { request = JSON.parse(e.detail); } catch (err) { return; }
    if (!request || typeof request !== 'object') return;
    var id = request.id;
    var reply = function (answer) {
      answer.id = id;
      document.dispatchEvent(new CustomEvent('vessiq-ipc-reply', { detail: JSON.stringify(answer) }));
    };
    post({ kind: String(request.kind), cmd: String(request.cmd),
           args: request.args === undefined ? {} : request.args, origin: self.origin })
      .then(function (value) { reply({ ok: true, value: value === undefined ? null : value }); },
            function (error) {
              reply({ ok: false, error: error && error.message !== undefined ? String(error.message) : String(error) });
            });
  });
})();)JS";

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

namespace {

void on_script_message(WebKitUserContentManager*, JSCValue* msg, WebKitScriptMessageReply* reply,
                       gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->impl->on_message(*w, msg, reply);
}

gboolean on_script_message_with_reply(WebKitUserContentManager* ucm, JSCValue* msg,
                                      WebKitScriptMessageReply* reply, gpointer data) {
  on_script_message(ucm, msg, reply, data);
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri == nullptr || !is_app_origin(uri)) {
      log::warn(kTarget, "Refused navigation of window {} to {}", w->label, uri != nullptr ? uri : "(none)");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (event == WEBKIT_LOAD_STARTED) {
    // A new document has no listeners until it says it is ready again.
    w->ready = false;
    w->impl->listeners.clear_window(w->label);
  }
}

void on_view_close(WebKitWebView*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  gtk_widget_destroy(w->gtk);
}

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->impl->destroy_window(w->label);
}

void on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  auto finish_error = [&](GIOErrorEnum code, const std::string& text) {
    GError* err = g_error_new_literal(G_IO_ERROR, code, text.c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
  };
  if (parsed == nullptr || g_strcmp0(g_uri_get_host(parsed), "localhost") != 0) {
    if (parsed != nullptr)
      g_uri_unref(parsed);
    finish_error(G_IO_ERROR_PERMISSION_DENIED, std::string("refused ") + uri);
    return;
  }
  std::string path = g_uri_get_path(parsed);
  g_uri_unref(parsed);
  if (path.empty())
    path = "/";
  const EmbeddedFile* file = resolve_file(impl->context.assets, path);
  if (file == nullptr) {
    finish_error(G_IO_ERROR_NOT_FOUND, "not found: " + path);
    return;
  }
  auto bytes = decompress(*file);
  if (!bytes) {
    log::error(kTarget, "Failed to serve {}: {}", file->path, bytes.error());
    finish_error(G_IO_ERROR_FAILED, bytes.error().message());
    return;
  }
  std::string mime(mime_type(file->path));
  GBytes* gbytes = g_bytes_new(bytes->data(), bytes->size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes->size()));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(gbytes);
}

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  if (!impl->main_given_to_automation) {
    auto it = impl->windows.find("main");
    if (it != impl->windows.end()) {
      impl->main_given_to_automation = true;
      return it->second->view;
    }
  }
  WindowConfig config;
  config.label = "wd-" + std::to_string(++impl->automation_windows);
  auto w = impl->create_window(config);
  return w ? (*w)->view : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, impl->context.config.product_name.c_str());
  const auto& v = impl->context.package.version;
  webkit_application_info_set_version(info, static_cast<guint64>(v.major), static_cast<guint64>(v.minor),
                                      static_cast<guint64>(v.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), impl);
}

}  // namespace

Result<Window*> App::Impl::create_window(const WindowConfig& config) {
  if (!valid_label(config.label))
    return fail("window label `{}` may hold only letters, digits and - / : _", config.label);
  if (windows.contains(config.label))
    return fail("a webview with label `{}` already exists", config.label);
  VESSIQ_TRY_ASSIGN(std::string url, app_url(config.url));

  auto w = std::make_unique<Window>();
  w->impl = this;
  w->label = config.label;
  w->ucm = webkit_user_content_manager_new();
  const char* const allow[] = {"app://localhost/*", nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(w->ucm, script);
  webkit_user_script_unref(script);
  // The handler exists only in the relay's world, so no page script of any frame can post to it directly.
  WebKitUserScript* relay = webkit_user_script_new_for_world(
      kRelayScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      kBridgeWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(w->ucm, relay);
  webkit_user_script_unref(relay);
  webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, "vessiq", kBridgeWorld);
  w->message_handler = g_signal_connect(w->ucm, "script-message-with-reply-received::vessiq",
                                        G_CALLBACK(on_script_message_with_reply), w.get());

  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                         "user-content-manager", w->ucm, "is-controlled-by-automation",
                                         options.automation ? TRUE : FALSE, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
  g_signal_connect(w->view, "create", G_CALLBACK(on_create), w.get());
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w.get());
  g_signal_connect(w->view, "close", G_CALLBACK(on_view_close), w.get());

  w->gtk = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gw = GTK_WINDOW(w->gtk);
  gtk_window_set_title(gw, config.title.c_str());
  gtk_window_set_default_size(gw, config.width, config.height);
  gtk_window_set_resizable(gw, config.resizable ? TRUE : FALSE);
  gtk_window_set_decorated(gw, config.decorations ? TRUE : FALSE);
  gtk_window_set_deletable(gw, config.closable ? TRUE : FALSE);
  gtk_window_set_keep_above(gw, config.always_on_top ? TRUE : FALSE);
  gtk_window_set_accept_focus(gw, config.focus ? TRUE : FALSE);
  if (config.center)
    gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
  const Icon& icon = context.default_window_icon;
  if (icon.width > 0 && icon.rgba.size() == std::size_t{4} * icon.width * icon.height) {
    GBytes* pixels = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    gtk_window_set_icon(gw, pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(pixels);
  }
  gtk_container_add(GTK_CONTAINER(w->gtk), GTK_WIDGET(w->view));
  g_signal_connect(w->gtk, "destroy", G_CALLBACK(on_window_destroy), w.get());
  if (config.maximized)
    gtk_window_maximize(gw);
  if (config.fullscreen)
    gtk_window_fullscreen(gw);
  if (config.visible)
    gtk_widget_show_all(w->gtk);
  webkit_web_view_load_uri(w->view, url.c_str());
  Window* raw = w.get();
  windows.emplace(config.label, std::move(w));
  log::debug(kTarget, "Opened window {} on {}", config.label, url);
  return raw;
}

void App::Impl::destroy_window(const std::string& label) {
  auto it = windows.find(label);
  if (it == windows.end())
    return;
  std::unique_ptr<Window> w = std::move(it->second);
  windows.erase(it);
  listeners.clear_window(label);
  g_signal_handler_disconnect(w->ucm, w->message_handler);
  g_signal_handlers_disconnect_by_data(w->view, w.get());
  g_object_unref(w->ucm);
  if (windows.empty() && running)
    gtk_main_quit();
}

void App::Impl::on_message(Window& w, JSCValue* msg, WebKitScriptMessageReply* reply) {
  JSCContext* ctx = jsc_value_get_context(msg);
  // The origin of the frame that sent the call, as the relay in that frame reads it.
  const bool local = jsc_string(msg, "origin") == kOrigin;
  std::string kind = jsc_string(msg, "kind");
  if (kind == "ready") {
    if (!local) {
      webkit_script_message_reply_return_error_message(reply,
                                                       "only the application's own page may say it is ready");
      return;
    }
    w.ready = true;
    while (!w.pending.empty()) {
      std::string script = std::move(w.pending.front());
      w.pending.pop_front();
      webkit_web_view_evaluate_javascript(w.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                          nullptr);
    }
    JSCValue* null = jsc_value_new_null(ctx);
    webkit_script_message_reply_return_value(reply, null);
    g_object_unref(null);
    return;
  }

  Invoke inv;
  inv.command = jsc_string(msg, "cmd");
  inv.window_label = w.label;
  g_object_ref(ctx);
  webkit_script_message_reply_ref(reply);
  inv.responder = Responder(
      inv.command,
      [ctx, reply](Answer a) {
        if (a.ok) {
          std::string text = json::to_string(a.value);
          JSCValue* value = jsc_value_new_from_json(ctx, text.c_str());
          webkit_script_message_reply_return_value(reply, value);
          g_object_unref(value);
        } else {
          webkit_script_message_reply_return_error_message(reply, a.error.c_str());
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(ctx);
      },
      post_main);

  JSCValue* args = jsc_value_object_get_property(msg, "args");
  char* text = args != nullptr && !jsc_value_is_undefined(args) ? jsc_value_to_json(args, 0) : nullptr;
  if (args != nullptr)
    g_object_unref(args);
  auto parsed = json::parse(text != nullptr ? text : "{}");
  g_free(text);
  if (!parsed || !parsed->is_object()) {
    inv.responder.reject(
        fmt::format("invalid args for command `{}`: the arguments must be one object", inv.command));
    return;
  }
  inv.args = std::move(*parsed);
  dispatch(inv, local);
}

void App::Impl::dispatch(Invoke& inv, bool local) {
  const std::string& cmd = inv.command;
  if (!local) {
    // A page that is not the application's own holds no grant for any command.
    inv.responder.reject(fmt::format("Command {} not allowed by ACL", cmd));
    return;
  }
  if (cmd.starts_with("plugin:")) {
    if (auto granted = context.permissions.check(cmd, inv.window_label, local); !granted) {
      inv.responder.reject(granted.error().message());
      return;
    }
    auto bar = cmd.find('|');
    std::string_view plugin = std::string_view(cmd).substr(7, bar == std::string::npos ? 0 : bar - 7);
    std::string_view name =
        bar == std::string::npos ? std::string_view() : std::string_view(cmd).substr(bar + 1);
    bool handled = false;
    if (plugin == "event")
      handled = core_event(name, inv);
    else if (plugin == "window")
      handled = core_window(name, inv);
    else if (plugin == "webview")
      handled = core_webview(name, inv);
    else
      for (auto& p : plugins)
        if (p.name == plugin && p.handle) {
          handled = p.handle(*app, name, inv);
          break;
        }
    if (!handled)
      inv.responder.reject(fmt::format("command {} not found", cmd));
    return;
  }
  if (!handler || !handler(*app, inv))
    inv.responder.reject(fmt::format("command {} not found", cmd));
}

bool App::Impl::core_event(std::string_view name, Invoke& inv) {
  Args args(inv.args, inv.command);
  const Responder& r = inv.responder;
  if (name == "listen") {
    auto event = args.string("event");
    auto id = event ? args.u64("handler") : Result<std::uint64_t>(fail(event.error()));
    if (!id)
      return r.reject(id.error().message()), true;
    listeners.add_page(inv.window_label, *event, *id);
    r.resolve(json::Value(*id));
    return true;
  }
  if (name == "unlisten") {
    auto event = args.string("event");
    auto id = event ? args.u64("eventId") : Result<std::uint64_t>(fail(event.error()));
    if (!id)
      return r.reject(id.error().message()), true;
    listeners.remove_page(inv.window_label, *event, *id);
    r.resolve(nullptr);
    return true;
  }
  if (name == "emit" || name == "emit_to") {
    std::optional<std::string> target;
    if (name == "emit_to") {
      const json::Value* t = args.find("target");
      if (t != nullptr && t->is_object())
        t = t->find("label");
      if (t == nullptr || !t->is_string())
        return r.reject(arg_error_text(inv.command, "target", "expected a window label")), true;
      target = t->as_string();
    }
    auto event = args.string("event");
    if (!event)
      return r.reject(event.error().message()), true;
    const json::Value* payload = args.find("payload");
    emit_main(*event, payload != nullptr ? *payload : json::Value(), target ? &*target : nullptr);
    r.resolve(nullptr);
    return true;
  }
  return false;
}

bool App::Impl::core_window(std::string_view name, Invoke& inv) {
  const Responder& r = inv.responder;
  if (name == "get_all_windows") {
    json::Value::Array labels;
    for (const auto& [label, w] : windows)
      labels.emplace_back(label);
    r.resolve(json::Value(std::move(labels)));
    return true;
  }
  if (name == "title" || name == "inner_size" || name == "is_focused") {
    // These act on the calling window (a window handle in the page names itself).
    std::string label = inv.window_label;
    if (const auto* l = inv.args.find("label"); l != nullptr && l->is_string())
      label = l->as_string();
    auto it = windows.find(label);
    if (it == windows.end())
      return r.reject(fmt::format("window not found: {}", label)), true;
    GtkWindow* gw = GTK_WINDOW(it->second->gtk);
    if (name == "title") {
      r.resolve(
          json::Value(std::string_view(gtk_window_get_title(gw) != nullptr ? gtk_window_get_title(gw) : "")));
    } else if (name == "is_focused") {
      r.resolve(json::Value(gtk_window_is_active(gw) != FALSE));
    } else {
      int width = 0, height = 0;
      gtk_window_get_size(gw, &width, &height);
      r.resolve(
          json::Value(json::Value::Object{{"width", json::Value(width)}, {"height", json::Value(height)}}));
    }
    return true;
  }
  if (name == "set_focus") {
    auto label = Args(inv.args, inv.command).string("label");
    if (!label)
      return r.reject(label.error().message()), true;
    auto it = windows.find(*label);
    if (it == windows.end())
      return r.reject(fmt::format("window not found: {}", *label)), true;
    gtk_window_present(GTK_WINDOW(it->second->gtk));
    r.resolve(nullptr);
    return true;
  }
  return false;
}

bool App::Impl::core_webview(std::string_view name, Invoke& inv) {
  if (name != "create_webview_window")
    return false;
  const Responder& r = inv.responder;
  const json::Value* options = inv.args.find("options");
  if (options == nullptr || !options->is_object())
    return r.reject(arg_error_text(inv.command, "options", "expected a map of window options")), true;
  Args o(*options, inv.command);
  WindowConfig config;
  auto label = o.string("label");
  if (!label)
    return r.reject(label.error().message()), true;
  config.label = *label;
  config.title = "";
  if (const auto* v = o.find("url"); v != nullptr && v->is_string())
    config.url = v->as_string();
  if (const auto* v = o.find("title"); v != nullptr && v->is_string())
    config.title = v->as_string();
  auto number = [](const json::Value* v, int fallback) {
    if (v == nullptr || !v->is_number())
      return fallback;
    const auto& n = v->as_number();
    double d = n.kind == json::Number::Kind::F64   ? n.f
               : n.kind == json::Number::Kind::U64 ? static_cast<double>(n.u)
                                                   : static_cast<double>(n.i);
    return d >= 1 && d <= 16384 ? static_cast<int>(d) : fallback;
  };
  config.width = number(o.find("width"), config.width);
  config.height = number(o.find("height"), config.height);
  auto flag = [&](const char* key, bool& field) {
    if (const auto* v = o.find(key); v != nullptr && v->is_bool())
      field = v->as_bool();
  };
  flag("resizable", config.resizable);
  flag("decorations", config.decorations);
  flag("center", config.center);
  flag("maximized", config.maximized);
  flag("fullscreen", config.fullscreen);
  flag("focus", config.focus);
  flag("visible", config.visible);
  flag("alwaysOnTop", config.always_on_top);
  auto created = create_window(config);
  if (!created)
    return r.reject(created.error().message()), true;
  r.resolve(nullptr);
  return true;
}

void App::Impl::schedule_store_save(std::uint64_t rid) {
  auto delay = stores->auto_save_ms(rid);
  if (!delay)
    return;
  if (auto it = store_timers.find(rid); it != store_timers.end())
    g_source_remove(it->second);
  struct Tick {
    App::Impl* impl;
    std::uint64_t rid;
  };
  store_timers[rid] = g_timeout_add_full(
      G_PRIORITY_DEFAULT, *delay,
      [](gpointer p) -> gboolean {
        auto* t = static_cast<Tick*>(p);
        t->impl->store_timers.erase(t->rid);
        if (auto r = t->impl->stores->save(t->rid); !r)
          log::error(kTarget, "Failed to save store {}: {}", t->rid, r.error());
        return G_SOURCE_REMOVE;
      },
      new Tick{this, rid}, [](gpointer p) { delete static_cast<Tick*>(p); });
}

// --- plugins -----------------------------------------------------------------------------------------------

namespace plugins {

Plugin store() {
  return Plugin{"store",
                [](App& app, std::string_view name, Invoke& inv) -> bool {
                  App::Impl& impl = app.impl();
                  const Responder& r = inv.responder;
                  Args args(inv.args, inv.command);
                  if (name != "load" && name != "get" && name != "set" && name != "save")
                    return false;
                  auto stores = impl.store_collection();
                  if (!stores)
                    return r.reject(stores.error().chain()), true;
                  if (name == "load") {
                    auto path = args.string("path");
                    if (!path)
                      return r.reject(path.error().message()), true;
                    json::Value defaults = json::Value::Object{};
                    std::optional<unsigned> auto_save = 100;
                    if (const auto* o = args.find("options"); o != nullptr && o->is_object()) {
                      if (const auto* d = o->find("defaults"); d != nullptr && d->is_object())
                        defaults = *d;
                      if (const auto* a = o->find("autoSave")) {
                        if (a->is_bool())
                          auto_save = a->as_bool() ? std::optional<unsigned>(100) : std::nullopt;
                        else if (a->is_number() && a->as_number().kind == json::Number::Kind::U64)
                          auto_save = static_cast<unsigned>(std::min<std::uint64_t>(a->as_number().u, 60000));
                      }
                    }
                    auto rid = (*stores)->load(*path, defaults);
                    if (!rid)
                      return r.reject(rid.error().chain()), true;
                    (*stores)->set_auto_save(*rid, auto_save);
                    r.resolve(json::Value(*rid));
                    return true;
                  }
                  auto rid = args.u64("rid");
                  if (!rid)
                    return r.reject(rid.error().message()), true;
                  if (name == "save") {
                    auto saved = (*stores)->save(*rid);
                    saved ? r.resolve(nullptr) : r.reject(saved.error().chain());
                    return true;
                  }
                  auto key = args.string("key");
                  if (!key)
                    return r.reject(key.error().message()), true;
                  if (name == "get") {
                    auto value = (*stores)->get(*rid, *key);
                    if (!value)
                      return r.reject(value.error().chain()), true;
                    json::Value::Array pair;
                    pair.push_back(value->has_value() ? **value : json::Value());
                    pair.emplace_back(value->has_value());
                    r.resolve(json::Value(std::move(pair)));
                    return true;
                  }
                  auto value = args.value("value");
                  if (!value)
                    return r.reject(value.error().message()), true;
                  auto set = (*stores)->set(*rid, *key, std::move(*value));
                  if (!set)
                    return r.reject(set.error().chain()), true;
                  impl.schedule_store_save(*rid);
                  r.resolve(nullptr);
                  return true;
                },
                {}};
}

namespace {

struct DialogCall {
  Responder responder;
  bool multiple;
};

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* call = static_cast<DialogCall*>(data);
  if (response != GTK_RESPONSE_ACCEPT) {
    call->responder.resolve(nullptr);
  } else if (call->multiple) {
    json::Value::Array paths;
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f != nullptr; f = f->next) {
      paths.emplace_back(static_cast<const char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
    call->responder.resolve(json::Value(std::move(paths)));
  } else {
    char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    call->responder.resolve(path != nullptr ? json::Value(path) : json::Value());
    g_free(path);
  }
  delete call;
  g_object_unref(dialog);
}

}  // namespace

Plugin dialog() {
  return Plugin{"dialog",
                [](App& app, std::string_view name, Invoke& inv) -> bool {
                  if (name != "open")
                    return false;
                  App::Impl& impl = app.impl();
                  bool directory = false;
                  bool multiple = false;
                  std::string title;
                  std::string folder = g_get_home_dir();
                  if (const auto* o = inv.args.find("options"); o != nullptr && o->is_object()) {
                    if (const auto* v = o->find("directory"); v != nullptr && v->is_bool())
                      directory = v->as_bool();
                    if (const auto* v = o->find("multiple"); v != nullptr && v->is_bool())
                      multiple = v->as_bool();
                    if (const auto* v = o->find("title"); v != nullptr && v->is_string())
                      title = v->as_string();
                    if (const auto* v = o->find("defaultPath"); v != nullptr && v->is_string())
                      folder = v->as_string();
                  }
                  if (impl.options.automation && impl.options.dialog_answer) {
                    // The test seam: answer as a user would, without showing the dialog.
                    const auto& answer = *impl.options.dialog_answer;
                    if (!answer)
                      inv.responder.resolve(nullptr);
                    else if (multiple)
                      inv.responder.resolve(json::Value(json::Value::Array{json::Value(*answer)}));
                    else
                      inv.responder.resolve(json::Value(*answer));
                    return true;
                  }
                  GtkWindow* parent = nullptr;
                  if (auto it = impl.windows.find(inv.window_label); it != impl.windows.end())
                    parent = GTK_WINDOW(it->second->gtk);
                  if (title.empty())
                    title = directory ? "Choose a folder" : "Choose a file";
                  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
                      title.c_str(), parent,
                      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
                      "_Select", "_Cancel");
                  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple ? TRUE : FALSE);
                  // GTK 3's own chooser opens on "Recent" with Select greyed out unless a folder is set.
                  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder.c_str());
                  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
                  g_signal_connect(chooser, "response", G_CALLBACK(on_dialog_response),
                                   (new DialogCall{inv.responder, multiple}));
                  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
                  return true;
                },
                {}};
}

Plugin log(vessiq::log::Filter filter) {
  return Plugin{"log", [](App&, std::string_view, Invoke&) { return false; },
                [filter = std::move(filter)](App&) { vessiq::log::init_stdout(filter); }};
}

Plugin process() {
  return Plugin{"shell", [](App&, std::string_view, Invoke&) { return false; }, {}};
}

}  // namespace plugins

// --- options, builder, app
// ----------------------------------------------------------------------------------

ShellOptions parse_shell_options(int argc, char** argv) {
  ShellOptions o;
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
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0'))
      return fail("cannot open a display: neither DISPLAY nor WAYLAND_DISPLAY is set");
    return fail("cannot open a display: {} cannot be reached", display != nullptr ? display : wayland);
  }
  auto impl = std::make_shared<App::Impl>(std::move(context), std::move(state_), std::move(options_));
  state_ = std::make_unique<StateRegistry>();
  impl->plugins = std::move(plugins_);
  impl->handler = std::move(handler_);
  impl->setup = std::move(setup_);

  impl->web_context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(impl->web_context, "app", on_app_scheme, impl.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
  if (impl->options.automation) {
    webkit_web_context_set_automation_allowed(impl->web_context, TRUE);
    g_signal_connect(impl->web_context, "automation-started", G_CALLBACK(on_automation_started), impl.get());
  }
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
    if (impl->running)
      gtk_main_quit();
  });
}

int App::run_return(RunCallback callback) {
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
  if (!impl_->windows.empty()) {
    // SIGINT and SIGTERM end the loop as closing the last window does, so the orderly exit below runs; once
    // the loop has ended, a second signal ends the process at once.
    auto quit = [](gpointer) -> gboolean {
      gtk_main_quit();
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
  impl_->save_stores();
  if (callback)
    callback(*this, RunEvent::Exit);
  // Windows still open when the loop ended by `exit` go with the process.
  return impl_->exit_code;
}

void App::run(RunCallback callback) {
  int code = run_return(std::move(callback));
  std::exit(code);
}

}  // namespace vessiq::shell
