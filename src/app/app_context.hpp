#pragma once

// The launcher's application context: product, main window, permission grants,
// package information, window icon and the embedded page.

#include <vector>

#include "shell/acl.hpp"
#include "shell/assets.hpp"
#include "shell/context.hpp"

namespace vessiq::app {

/// The page as the build embedded it (generated from the page's build output).
extern const shell::EmbeddedAssets kEmbeddedUi;

inline constexpr const char* kProductName = "quorvin-launcher";
inline constexpr const char* kVersion = "0.1.0";
inline constexpr const char* kIdentifier = "net.vessiq.launcher";

/// The two window grants: "main" before "unpack-logs".
std::vector<shell::WindowGrant> window_grants();

/// Builds the context; ends in an exception when a built-in value is invalid (a bad version text, an
/// unknown permission). Run it through `shell::build_context_on_thread`.
shell::AppContext generate_app_context(shell::EmbeddedAssets assets);

}  // namespace vessiq::app
