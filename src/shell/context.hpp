#pragma once

// The application context: the configuration record, the window permission set, the package
// information, the default window icon and the embedded front-end files. The application builds it once, on a
// thread of its own with an 8 MiB stack, and hands it to the shell's application builder.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shell/acl.hpp"
#include "shell/assets.hpp"
#include "util/error.hpp"

namespace vessiq::shell {

/// A window as the configuration declares it; every field not set keeps the shell's default.
struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";  // a path inside the embedded files
  std::string title = "Vessiq";
  int width = 800;
  int height = 600;
  bool create = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focus = true;
  bool visible = true;
  bool decorations = true;
  bool center = false;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
};

/// Where the page comes from: the development server the built program never loads, and the build output
/// folder that the build embeds (relative to the backend's sources).
struct FrontendSource {
  std::string dev_url;
  std::string frontend_dist;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;  // reverse-domain text; names the application data folder
  std::vector<WindowConfig> windows;
  FrontendSource build;
  std::optional<std::string> csp;  // none is set
  std::vector<std::string> bundle_icons;
  std::vector<std::string> external_bin;
};

/// A semantic version.
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;
  std::string build;
  bool operator==(const SemVer&) const = default;
};

/// Parses "MAJOR.MINOR.PATCH[-PRE][+BUILD]" (numbers without leading zeros).
Result<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

/// An RGBA image, row by row from the top.
struct Icon {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct AppContext {
  AppConfig config;
  WindowPermissionSet permissions;
  PackageInfo package;
  Icon default_window_icon;
  EmbeddedAssets assets;
};

/// Runs `make` on a new thread with an 8 MiB stack and waits for it. When the thread cannot be started the
/// program stops with "unable to create thread with 8MiB stack: …"; when `make` ends in an uncaught exception
/// one line goes to standard error and the process exits with status 101.
AppContext build_context_on_thread(const std::function<AppContext()>& make);

}  // namespace vessiq::shell
