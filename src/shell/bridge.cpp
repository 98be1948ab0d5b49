// The command bridge: the scripts injected into the page, and the calls they pass, checked and dispatched.

#include "shell/app_impl.hpp"

namespace vessiq::shell {
namespace {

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

}  // namespace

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

}  // namespace vessiq::shell
