/*
 * Assembles the launcher's context from built-in values: one window, the permission grants
 * resolved against the shell's catalogues, the parsed version, an icon computed at compile time
 * and the assets handed in. generate_app_context runs straight through and throws at the first
 * step that yields an error, so a caller gets a whole context or none.
 */
#include "app/app_context.hpp"

#include <array>
#include <cstdint>
#include <stdexcept>

namespace vessiq::app {
namespace {

// 16 × 16 RGBA, row by row from the top: an amber "V" on a dark rounded square.
constexpr std::array<std::uint8_t, 16 * 16 * 4> make_icon() {
  std::array<std::uint8_t, 16 * 16 * 4> px{};
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      auto* p = &px[static_cast<std::size_t>((y * 16 + x) * 4)];
      bool corner = (x == 0 || x == 15) && (y == 0 || y == 15);
      // The strokes lean inwards by one pixel every three rows: at y = 3 left is 4 and right is
      // 11, at y = 12 they are 7 and 8 and the strokes meet.
      int left = 3 + y / 3, right = 12 - y / 3;
      bool stroke = y >= 3 && y <= 12 && (x == left || x == left + 1 || x == right || x == right - 1);
      p[0] = stroke ? 0xf5 : 0x10;
      p[1] = stroke ? 0xa5 : 0x14;
      p[2] = stroke ? 0x24 : 0x1c;
      p[3] = corner ? 0x00 : 0xff;
    }
  return px;
}
constexpr auto kIcon = make_icon();

}  // namespace

// The label "main" repeats the window label set in generate_app_context; keep the two texts equal.
std::vector<shell::WindowGrant> window_grants() {
  return {
      {"main",
       {"core:default", "dialog:default", "shell:default", "store:default",
        "core:webview:allow-create-webview-window", "core:window:allow-set-focus"}},
      {"unpack-logs", {"core:default"}},
  };
}

shell::AppContext generate_app_context(shell::EmbeddedAssets assets) {
  shell::AppContext ctx;
  shell::AppConfig& c = ctx.config;
  c.product_name = kProductName;
  c.version = kVersion;
  c.identifier = kIdentifier;
  shell::WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = kProductName;
  main.width = 1526;
  main.height = 1120;
  c.windows.push_back(main);
  c.build = shell::FrontendSource{"http://localhost:1420/", "../dist"};
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  c.external_bin = {"binaries/unrar"};

  auto grants = window_grants();
  auto permissions = shell::WindowPermissionSet::resolve(shell::builtin_catalogues(), grants);
  if (!permissions)
    throw std::runtime_error("invalid window permission set: " + permissions.error().chain());
  ctx.permissions = std::move(*permissions);

  auto version = shell::parse_semver(c.version);
  if (!version)
    throw std::runtime_error(version.error().chain());
  ctx.package = shell::PackageInfo{kProductName, *version, "you", "A launcher for games at LAN events",
                                   "vessiq-desktop"};
  // Width and height must agree with the 16 * 16 * 4 bytes of kIcon.
  ctx.default_window_icon = shell::Icon{kIcon, 16, 16};
  ctx.assets = assets;
  return ctx;
}

}  // namespace vessiq::app
