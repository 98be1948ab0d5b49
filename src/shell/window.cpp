// The windows: each a GTK window holding one web view on the application's page, and their signals.

#include <algorithm>

#include "shell/app_impl.hpp"

namespace vessiq::shell {
namespace {

// The ASCII test ignores the locale, so the bytes of a letter such as "ä" are refused. An empty
// label needs its own check because `all_of` is true for an empty range.
bool valid_label(std::string_view label) {
  if (label.empty())
    return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return g_ascii_isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

void on_script_message(WebKitUserContentManager*, JSCValue* msg, WebKitScriptMessageReply* reply,
                       gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->impl->on_message(*w, msg, reply);
}

// TRUE tells WebKit that the message is handled, so the answer through `reply` may also come after
// this handler has returned.
gboolean on_script_message_with_reply(WebKitUserContentManager* ucm, JSCValue* msg,
                                      WebKitScriptMessageReply* reply, gpointer data) {
  on_script_message(ucm, msg, reply, data);
  return TRUE;
}

// Keeps the view on the application's own pages: requests for a new window are dropped, and a
// navigation goes ahead only to the app origin. FALSE leaves what remains, such as responses and
// permitted navigations, to WebKit's default handling.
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
    // A request without a URI counts as foreign. The null test must come first, as `uri` is used
    // as text after it.
    if (uri == nullptr || !is_app_origin(uri)) {
      log::warn(kTarget, "Refused navigation of window {} to {}", w->label, uri != nullptr ? uri : "(none)");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

// A null answer means that no view is made for a script's `window.open`.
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

// Runs when a script closes its window. Destroying the GTK widget emits "destroy", so this ends in
// `on_window_destroy` just as a close by the user does.
void on_view_close(WebKitWebView*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  gtk_widget_destroy(w->gtk);
}

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->impl->destroy_window(w->label);
}

// The first request of an automation session gets the existing main window; later ones get new
// windows labelled "wd-1", "wd-2" and so on. If there is no main window yet, the flag stays false
// and a later request can still receive it.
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
  // Null reports to WebKit that no view could be made. The number in the label is used up even
  // then.
  return w ? (*w)->view : nullptr;
}

}  // namespace

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, impl->context.config.product_name.c_str());
  const auto& v = impl->context.package.version;
  webkit_application_info_set_version(info, static_cast<guint64>(v.major), static_cast<guint64>(v.minor),
                                      static_cast<guint64>(v.patch));
  // The session keeps its own hold on the info, so the reference made above is given back right
  // after.
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), impl);
}

// Every check that can fail comes before the first WebKit or GTK object is made, so a failed call
// has nothing to undo. The returned pointer is borrowed: `windows` owns the object until
// `destroy_window`.
Result<Window*> App::Impl::create_window(const WindowConfig& config) {
  if (!valid_label(config.label))
    return fail("window label `{}` may hold only letters, digits and - / : _", config.label);
  if (windows.contains(config.label))
    return fail("a webview with label `{}` already exists", config.label);
  VESSIQ_TRY_ASSIGN(std::string url, app_url(config.url));

  // The signal handlers below keep this raw address. Moving the unique_ptr into the map later does
  // not move the object, so the address stays good.
  auto w = std::make_unique<Window>();
  w->impl = this;
  w->label = config.label;
  // This reference belongs to the window and is given back in `destroy_window`; the view holds one
  // of its own.
  w->ucm = webkit_user_content_manager_new();
  // The list must end with a null pointer. It limits the bridge script to pages of the app origin,
  // and the injection settings limit it to the top frame, ahead of the page's own scripts.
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
  // The signal detail after "::" must match the handler name registered above. The connection id
  // is kept because `destroy_window` disconnects this handler by id.
  w->message_handler = g_signal_connect(w->ucm, "script-message-with-reply-received::vessiq",
                                        G_CALLBACK(on_script_message_with_reply), w.get());

  // These three properties can be set only during construction, hence `g_object_new` with all of
  // them at once.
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
  // Four bytes per pixel: a 32 by 32 icon needs exactly 4096 bytes, and an icon of any other
  // length is skipped. Starting with a `size_t` keeps the product from wrapping in a narrower
  // type.
  if (icon.width > 0 && icon.rgba.size() == std::size_t{4} * icon.width * icon.height) {
    // The pixels are not copied, so the icon in `context` must stay unchanged for as long as GTK
    // uses the pixbuf.
    GBytes* pixels = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    gtk_window_set_icon(gw, pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(pixels);
  }
  // The container takes over the view's floating reference. The view has to be inside before
  // `show_all`, which shows the children along with the window.
  gtk_container_add(GTK_CONTAINER(w->gtk), GTK_WIDGET(w->view));
  g_signal_connect(w->gtk, "destroy", G_CALLBACK(on_window_destroy), w.get());
  // Asked for before the window is shown, so that it opens in this state instead of changing to it
  // visibly.
  if (config.maximized)
    gtk_window_maximize(gw);
  if (config.fullscreen)
    gtk_window_fullscreen(gw);
  if (config.visible)
    gtk_widget_show_all(w->gtk);
  webkit_web_view_load_uri(w->view, url.c_str());
  // Taken before the move below leaves `w` empty.
  Window* raw = w.get();
  windows.emplace(config.label, std::move(w));
  log::debug(kTarget, "Opened window {} on {}", config.label, url);
  return raw;
}

// Runs from the widget's "destroy" signal and releases what belongs to the window. An unknown
// label is ignored, so a second call does no harm.
void App::Impl::destroy_window(const std::string& label) {
  auto it = windows.find(label);
  if (it == windows.end())
    return;
  // `on_window_destroy` passes the window's own `label` by reference. Holding the object in a
  // local keeps that string alive after the erase, until this function returns.
  std::unique_ptr<Window> w = std::move(it->second);
  windows.erase(it);
  listeners.clear_window(label);
  // The content manager and the view are reference counted and may outlive the `Window`, so
  // handlers that carry its address must go before it is freed. The second call finds the view's
  // handlers by that address.
  g_signal_handler_disconnect(w->ucm, w->message_handler);
  g_signal_handlers_disconnect_by_data(w->view, w.get());
  g_object_unref(w->ucm);
  // `gtk_main_quit` is valid only inside a main loop, hence the test of `running`. The erase above
  // has to come first for the last window to count as gone.
  if (windows.empty() && running)
    gtk_main_quit();
}

}  // namespace vessiq::shell
