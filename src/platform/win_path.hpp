#pragma once

// Paths read by Windows rules on every host. Peers send paths and game ids that the launcher judges as Windows
// would, whatever system it runs on: both "\" and "/" separate, a path may begin with a drive ("C:"), a UNC share
// ("\\server\share"), a device ("\\.\COM1") or a verbatim prefix ("\\?\C:\", "\\?\UNC\server\share\"), and
// verbatim paths split on "\" only. Pure string work: no file is touched.

#include <string>
#include <string_view>
#include <vector>

namespace vessiq::platform::winpath {

enum class PrefixKind { Verbatim, VerbatimUnc, VerbatimDisk, DeviceNs, Unc, Disk };

enum class ComponentKind { Prefix, RootDir, CurDir, ParentDir, Normal };

struct Component {
  ComponentKind kind;
  std::string_view text;  // the component as written; for a prefix, the whole prefix ("C:", "\\srv\share")
  PrefixKind prefix = PrefixKind::Disk;  // meaningful for ComponentKind::Prefix only

  bool operator==(const Component&) const = default;
};

/// Splits a path the standard Windows way: a prefix, a root, then the components. Repeated separators, a
/// trailing separator and "." components after the first are dropped; a leading "." of a relative path stays.
std::vector<Component> components(std::string_view path);

/// Absolute by Windows rules: a prefix together with a root ("C:\x", "\\server\share", "\\?\x"); "\x" and "C:x"
/// are not.
bool is_absolute(std::string_view path);

/// `path` with every backslash written as a forward slash: the one separator of listed and compared paths.
std::string to_forward_slashes(std::string_view path);

/// A game id is plain when it names exactly one folder: no separator or NUL anywhere, and one normal
/// component by Windows rules (not empty, ".", ".." or a drive such as "C:"). The one rule for every game id
/// from outside.
bool is_plain_game_id(std::string_view id);

}  // namespace vessiq::platform::winpath
