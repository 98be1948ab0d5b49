#pragma once

// The window permission set for the shell's own commands. Shell commands are named
// "plugin:<plugin>|<command>"; each plugin publishes a catalogue of "allow-…"/"deny-…" permissions and a
// default set. Window grants name permissions or sets by label; they are resolved once, at start, into the
// allowed-command table that every call is checked against.

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace vessiq::shell {

/// One grant of one command.
struct CommandGrant {
  bool local_origin = true;  // the application's own page; remote origins are not used by this program
  std::vector<std::string> window_patterns;
  std::vector<std::string> webview_patterns;
  bool operator==(const CommandGrant&) const = default;
};

/// A permission of a catalogue: the commands it allows or denies.
struct Permission {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

/// One plugin's catalogue: its permissions by identifier and its default set (permission identifiers, or
/// "<plugin>:default" references for the core catalogue).
struct Catalogue {
  std::string name;  // "core:window", "store", …
  std::map<std::string, Permission> permissions;
  std::vector<std::string> default_set;
  std::vector<std::string> commands;
};

/// A window grant as the application declares it: a window label and the permissions it holds, each written
/// "<plugin>:default" or "<plugin>:<permission>".
struct WindowGrant {
  std::string window;
  std::vector<std::string> permissions;
};

/// The 14 catalogues of the shell and its plugins, with their catalogue rules.
std::vector<Catalogue> builtin_catalogues();

/// The command key "plugin:<plugin without core:>|<command>".
std::string command_key(std::string_view plugin, std::string_view command);

class WindowPermissionSet {
 public:
  /// Resolves `grants` in their order against `catalogues`; an unknown permission is an error.
  static Result<WindowPermissionSet> resolve(std::vector<Catalogue> catalogues,
                                             std::span<const WindowGrant> grants);

  /// Checks one call of a shell command from the window `window_label` of a page that is the application's
  /// own (`local_origin`) or not. Returns the matching grants, or the error "Command {} not allowed by ACL".
  Result<std::vector<const CommandGrant*>> check(std::string_view command, std::string_view window_label,
                                                 bool local_origin) const;

  const std::map<std::string, std::vector<CommandGrant>, std::less<>>& allowed() const { return allowed_; }
  const std::map<std::string, std::vector<CommandGrant>, std::less<>>& denied() const { return denied_; }
  const std::vector<Catalogue>& catalogues() const { return catalogues_; }
  /// Whether the application declares a catalogue of its own commands (false: they are not looked up).
  bool app_catalogue() const { return false; }

 private:
  std::vector<Catalogue> catalogues_;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed_;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied_;
};

}  // namespace vessiq::shell
