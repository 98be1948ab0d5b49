/*
 * Builds the permission catalogues of the shell's plugins and turns window grants into two tables,
 * allowed and denied, keyed by full command name. Resolving expands each permission reference,
 * following default sets recursively, down to single commands and records the window label under
 * each command's key. A check then needs only the tables: it looks for a matching denial first and
 * for matching grants second. Command names keep their underscores throughout, while permission
 * identifiers use dashes, so the two forms must not be mixed.
 */
#include "shell/acl.hpp"

#include <algorithm>
#include <set>

namespace vessiq::shell {
namespace {

// Gives the spelling used in permission identifiers: "emit_to" becomes "emit-to". The command
// itself is stored undashed, because the keys that check looks up are built from the stored name.
std::string dashed(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// Gives every command one allow and one deny permission. For "core:event" and "emit_to",
// "allow-emit-to" allows {"emit_to"} and "deny-emit-to" denies it. The defaults should be a subset
// of the commands: one without a permission of its own only shows up later, as an unknown
// permission when resolve expands the default set.
Catalogue make_catalogue(std::string name, std::vector<std::string> commands,
                         std::vector<std::string> defaults) {
  Catalogue c;
  c.name = std::move(name);
  for (const auto& cmd : commands) {
    c.permissions["allow-" + dashed(cmd)] = Permission{{cmd}, {}};
    c.permissions["deny-" + dashed(cmd)] = Permission{{}, {cmd}};
  }
  for (const auto& cmd : defaults)
    c.default_set.push_back("allow-" + dashed(cmd));
  // Moved only now, since the first loop still reads the list.
  c.commands = std::move(commands);
  return c;
}

// Takes the first list by value, so the caller's list stays whole and can be passed again as the
// default set.
std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

// Drops a leading "core:" from the plugin name, so ("core:window", "set_title") gives
// "plugin:window|set_title" and ("store", "get") gives "plugin:store|get". A plugin called
// "window" would therefore share its keys with "core:window". The 5 is the length of "core:".
std::string command_key(std::string_view plugin, std::string_view command) {
  if (plugin.starts_with("core:"))
    plugin.remove_prefix(5);
  return "plugin:" + std::string(plugin) + "|" + std::string(command);
}

std::vector<Catalogue> builtin_catalogues() {
  std::vector<Catalogue> out;
  // This catalogue has no commands or permissions, only references to the default sets of the
  // other core catalogues. The references already hold a colon, so resolve uses them as they are
  // and does not put "core:" in front. Granting "core:default" thus grants nine default sets at
  // once; a name listed here needs a catalogue below.
  Catalogue core;
  core.name = "core";
  core.default_set = {"core:path:default",      "core:event:default", "core:window:default",
                      "core:webview:default",   "core:app:default",   "core:image:default",
                      "core:resources:default", "core:menu:default",  "core:tray:default"};
  out.push_back(std::move(core));

  // The default list is kept apart from the full one: "core:app:default" covers these eight
  // commands, and the seven added below must be granted one by one, such as with
  // "core:app:allow-app-hide".
  const std::vector<std::string> app_default = {
      "bundle_type",       "identifier",      "name",
      "register_listener", "remove_listener", "supports_multiple_windows",
      "version",           "shell_version"};
  out.push_back(make_catalogue(
      "core:app",
      plus(app_default, {"app_hide", "app_show", "default_window_icon", "fetch_data_store_identifiers",
                         "remove_data_store", "set_app_theme", "set_dock_visibility"}),
      app_default));
  // Where one list is passed twice, as here, the default set covers every command of the plugin.
  const std::vector<std::string> event = {"emit", "emit_to", "listen", "unlisten"};
  out.push_back(make_catalogue("core:event", event, event));
  const std::vector<std::string> image = {"from_bytes", "from_path", "new", "rgba", "size"};
  out.push_back(make_catalogue("core:image", image, image));
  const std::vector<std::string> menu = {"append",
                                         "create_default",
                                         "get",
                                         "insert",
                                         "is_checked",
                                         "is_enabled",
                                         "items",
                                         "new",
                                         "popup",
                                         "prepend",
                                         "remove",
                                         "remove_at",
                                         "set_accelerator",
                                         "set_as_app_menu",
                                         "set_as_help_menu_for_nsapp",
                                         "set_as_window_menu",
                                         "set_as_windows_menu_for_nsapp",
                                         "set_checked",
                                         "set_enabled",
                                         "set_icon",
                                         "set_text",
                                         "text"};
  out.push_back(make_catalogue("core:menu", menu, menu));
  const std::vector<std::string> path = {"basename", "dirname",   "extname", "is_absolute",
                                         "join",     "normalize", "resolve", "resolve_directory"};
  out.push_back(make_catalogue("core:path", path, path));
  out.push_back(make_catalogue("core:resources", {"close"}, {"close"}));
  const std::vector<std::string> tray = {"get_by_id",
                                         "new",
                                         "remove_by_id",
                                         "set_icon",
                                         "set_icon_as_template",
                                         "set_icon_with_as_template",
                                         "set_menu",
                                         "set_show_menu_on_left_click",
                                         "set_temp_dir_path",
                                         "set_title",
                                         "set_tooltip",
                                         "set_visible"};
  out.push_back(make_catalogue("core:tray", tray, tray));
  // Creating, closing, moving or resizing webviews lies outside the default set and takes a
  // permission for each command.
  const std::vector<std::string> webview_default = {"get_all_webviews", "internal_toggle_devtools",
                                                    "webview_position", "webview_size"};
  out.push_back(make_catalogue(
      "core:webview",
      plus(webview_default, {"create_webview_window", "clear_all_browsing_data", "create_webview", "print",
                             "reparent", "set_webview_auto_resize", "set_webview_background_color",
                             "set_webview_focus", "set_webview_position", "set_webview_size",
                             "set_webview_zoom", "webview_close", "webview_hide", "webview_show"}),
      webview_default));
  // Apart from internal_toggle_maximize, the defaults only query windows and monitors. A page that
  // changes its window needs more: set_title, for one, takes "core:window:allow-set-title" besides
  // the default.
  const std::vector<std::string> window_default = {
      "activity_name",      "available_monitors", "current_monitor", "cursor_position",
      "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
      "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
      "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
      "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
      "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
      "scale_factor",       "scene_identifier",   "theme",           "title"};
  out.push_back(make_catalogue("core:window",
                               plus(window_default, {"set_focus",
                                                     "center",
                                                     "close",
                                                     "create",
                                                     "destroy",
                                                     "hide",
                                                     "maximize",
                                                     "minimize",
                                                     "request_user_attention",
                                                     "show",
                                                     "start_dragging",
                                                     "start_resize_dragging",
                                                     "toggle_maximize",
                                                     "unmaximize",
                                                     "unminimize",
                                                     "set_always_on_bottom",
                                                     "set_always_on_top",
                                                     "set_background_color",
                                                     "set_badge_count",
                                                     "set_badge_label",
                                                     "set_closable",
                                                     "set_content_protected",
                                                     "set_cursor_grab",
                                                     "set_cursor_icon",
                                                     "set_cursor_position",
                                                     "set_cursor_visible",
                                                     "set_decorations",
                                                     "set_effects",
                                                     "set_enabled",
                                                     "set_focusable",
                                                     "set_fullscreen",
                                                     "set_icon",
                                                     "set_ignore_cursor_events",
                                                     "set_max_size",
                                                     "set_maximizable",
                                                     "set_min_size",
                                                     "set_minimizable",
                                                     "set_overlay_icon",
                                                     "set_position",
                                                     "set_progress_bar",
                                                     "set_resizable",
                                                     "set_shadow",
                                                     "set_simple_fullscreen",
                                                     "set_size",
                                                     "set_size_constraints",
                                                     "set_skip_taskbar",
                                                     "set_theme",
                                                     "set_title",
                                                     "set_title_bar_style",
                                                     "set_visible_on_all_workspaces"}),
                               window_default));
  Catalogue dialog = make_catalogue("dialog", {"message", "save", "open"}, {"message", "save", "open"});
  // "ask" and "confirm" are permission names without commands of their own; both map to the
  // message command. Allowing "ask" therefore allows every use of message, and denying "confirm"
  // also refuses plain message calls from that window.
  dialog.permissions["allow-ask"] = Permission{{"message"}, {}};
  dialog.permissions["allow-confirm"] = Permission{{"message"}, {}};
  dialog.permissions["deny-ask"] = Permission{{}, {"message"}};
  dialog.permissions["deny-confirm"] = Permission{{}, {"message"}};
  out.push_back(std::move(dialog));
  out.push_back(make_catalogue("log", {"log"}, {"log"}));
  // Only open is granted by default. Starting processes, writing to them and killing them each
  // take a permission of their own.
  out.push_back(make_catalogue("shell", {"execute", "kill", "open", "spawn", "stdin_write"}, {"open"}));
  const std::vector<std::string> store = {"clear", "delete", "entries", "get",   "get_store",
                                          "has",   "keys",   "length",  "load",  "reload",
                                          "reset", "save",   "set",     "values"};
  out.push_back(make_catalogue("store", store, store));
  return out;
}

// Grants are expanded in full before anything is checked, so a misspelt plugin or permission fails
// here and not at the first call. On failure the half-filled set is dropped and only the error
// comes back.
Result<WindowPermissionSet> WindowPermissionSet::resolve(std::vector<Catalogue> catalogues,
                                                         std::span<const WindowGrant> grants) {
  WindowPermissionSet set;
  // The catalogues must be in place before the lookup below runs, because it searches the set's
  // own copy. The pointers it returns stay valid as the vector is not changed again during
  // resolving.
  set.catalogues_ = std::move(catalogues);
  auto catalogue = [&](std::string_view name) -> const Catalogue* {
    for (const auto& c : set.catalogues_)
      if (c.name == name)
        return &c;
    return nullptr;
  };

  for (const auto& grant : grants) {
    // Commands in the order their permissions expand; each key gets one grant per window.
    std::vector<std::string> keys;
    // Starts empty for each grant, so repeats are dropped only within one grant. Two grants that
    // name the same window and command leave two entries under one key, and check returns both.
    std::set<std::string> seen;
    std::vector<std::string> denied_keys;
    // Expands "<plugin>:<id>", where the plugin name may itself hold a colon ("core:window:allow-x").
    auto expand = [&](auto&& self, const std::string& ref, int depth) -> Result<> {
      // Bounds the recursion, so default sets that refer to each other in a circle end in an error
      // and not in a stack overflow. The built-in sets stay far below the limit: "core:default" is
      // depth 0, "core:path:default" depth 1 and "core:path:allow-join" depth 2.
      if (depth > 8)
        return fail("permission {} nests too deeply", ref);
      // Splits at the last colon: "core:window:allow-close" gives plugin "core:window" and id
      // "allow-close". Splitting at the first would look for a plugin called "core".
      auto colon = ref.rfind(':');
      if (colon == std::string::npos)
        return fail("permission {} names no plugin", ref);
      std::string plugin = ref.substr(0, colon);
      std::string id = ref.substr(colon + 1);
      const Catalogue* c = catalogue(plugin);
      if (c == nullptr)
        return fail("unknown plugin {} in permission {}", plugin, ref);
      // Tested before the permission map, so "default" always means the default set, even if a
      // catalogue held a permission of that name. An empty set expands to nothing and is not an
      // error.
      if (id == "default") {
        for (const auto& member : c->default_set) {
          // A bare member belongs to the same plugin: "allow-join" in "core:path" becomes
          // "core:path:allow-join". A member with a colon is already a full reference and may
          // point to another catalogue.
          std::string full = member.find(':') != std::string::npos ? member : plugin + ":" + member;
          VESSIQ_TRY(self(self, full, depth + 1));
        }
        return {};
      }
      auto it = c->permissions.find(id);
      if (it == c->permissions.end())
        return fail("unknown permission {}", ref);
      // Insertion reports whether the key is new, so a command granted both by a default set and
      // by name is kept once, at its first place.
      for (const auto& cmd : it->second.allow) {
        std::string key = command_key(plugin, cmd);
        if (seen.insert(key).second)
          keys.push_back(key);
      }
      // Denied keys are not filtered for repeats; a second equal entry does not change the
      // outcome, since check stops at the first match.
      for (const auto& cmd : it->second.deny)
        denied_keys.push_back(command_key(plugin, cmd));
      return {};
    };
    // A lambda cannot name itself, so it is passed to itself as the first argument to allow the
    // recursion.
    for (const auto& p : grant.permissions)
      VESSIQ_TRY(expand(expand, p, 0));
    // Each entry is for the local origin and this one window label, with no webview patterns.
    // Grants for other windows append to the same key, so one command may carry several entries.
    for (const auto& key : keys)
      set.allowed_[key].push_back(CommandGrant{true, {grant.window}, {}});
    // Denials go to their own table and remove nothing from the allowed one. That makes the order
    // of permissions irrelevant: a denial wins whether it is written before or after the matching
    // allowance.
    for (const auto& key : denied_keys)
      set.denied_[key].push_back(CommandGrant{true, {grant.window}, {}});
  }
  return set;
}

// Expects the full key, such as "plugin:window|set_title", and not the bare command name. The
// returned pointers refer to entries inside this set, so they must not be used after it is
// destroyed or changed.
Result<std::vector<const CommandGrant*>> WindowPermissionSet::check(std::string_view command,
                                                                    std::string_view window_label,
                                                                    bool local_origin) const {
  auto refused = [&] { return fail("Command {} not allowed by ACL", command); };
  // Patterns in this set hold no wildcard, so a pattern matches its one label exactly.
  auto matches = [&](const CommandGrant& g) {
    // The second test refuses a page of foreign origin even against a grant marked as non-local,
    // so with local_origin false no command passes.
    if (g.local_origin != local_origin || !local_origin)
      return false;
    return std::find(g.window_patterns.begin(), g.window_patterns.end(), window_label) !=
           g.window_patterns.end();
  };
  // Denials come first and apply per window: a denial for "main" leaves a grant of the same
  // command for another window untouched.
  if (auto d = denied_.find(command); d != denied_.end())
    if (std::any_of(d->second.begin(), d->second.end(), matches))
      return refused();
  // An unknown command and one that no window was granted end in the same refusal. The transparent
  // comparator lets the lookup use the view without building a string.
  auto it = allowed_.find(command);
  if (it == allowed_.end())
    return refused();
  std::vector<const CommandGrant*> out;
  for (const auto& g : it->second)
    if (matches(g))
      out.push_back(&g);
  // Reached when the command is granted, but only to other windows: a grant for "main" does not
  // help a call from "about". A successful result therefore holds at least one grant.
  if (out.empty())
    return refused();
  return out;
}

}  // namespace vessiq::shell
