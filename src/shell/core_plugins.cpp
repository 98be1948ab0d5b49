// The shell's own plugins, served for every page: events, windows and web views.

#include "shell/app_impl.hpp"

namespace vessiq::shell {

// Returning true means that the name was recognised and the call answered, even if by a rejection;
// false leaves the call unanswered. `return r.reject(...), true` does both steps in one statement.
bool App::Impl::core_event(std::string_view name, Invoke& inv) {
  Args args(inv.args, inv.command);
  const Responder& r = inv.responder;
  if (name == "listen") {
    // An error in `event` is carried over into `id`, so the single check below covers both
    // arguments, and `*event` is read only after it has passed. The handler number is chosen by
    // the page, and removing the listener takes the same number again as `eventId`.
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
    // `emit` leaves the target empty and passes nullptr, while `emit_to` must name a window,
    // either as "main" or as {"label": "main"}. The target is checked before the event name, so a
    // call with both wrong reports the target.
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
    // A missing payload is not an error: a default-constructed value is sent in its place.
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
    // A `label` that is absent or not a string leaves the calling window selected; a string that
    // names no window is rejected below.
    if (const auto* l = inv.args.find("label"); l != nullptr && l->is_string())
      label = l->as_string();
    auto it = windows.find(label);
    if (it == windows.end())
      return r.reject(fmt::format("window not found: {}", label)), true;
    GtkWindow* gw = GTK_WINDOW(it->second->gtk);
    if (name == "title") {
      // GTK returns null for a window without a title, and a string view cannot be built from
      // null, so the page gets an empty string.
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
  // Unlike the queries above, this needs an explicit label and does not fall back to the calling
  // window.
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
  // Cleared so that a call without a title gets an empty one, whatever WindowConfig starts with.
  // The optional fields below keep their defaults unless the page sends a value of the right type.
  config.title = "";
  if (const auto* v = o.find("url"); v != nullptr && v->is_string())
    config.url = v->as_string();
  if (const auto* v = o.find("title"); v != nullptr && v->is_string())
    config.title = v->as_string();
  // Fractions are cut off, so 800.9 gives 800, while 0.5, 20000 or a string gives the fallback.
  // The range test comes before the cast because converting a double that does not fit an int is
  // undefined; NaN fails the test too.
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

}  // namespace vessiq::shell
