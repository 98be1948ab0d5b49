/*
 * Splits path text by Windows rules without asking the host system. `parse_prefix` finds how many
 * leading bytes form a drive, share, device or verbatim prefix; `components` then takes the root
 * and walks the rest, and the absolute and game id tests judge the resulting list. The kind of
 * prefix decides which separators count. Components are views into the caller's text and must not
 * outlive it.
 */
#include "platform/win_path.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

namespace vessiq::platform::winpath {

namespace {

bool is_sep(char c, bool verbatim) { return c == '\\' || (!verbatim && c == '/'); }

struct Prefix {
  PrefixKind kind;
  std::size_t length;  // bytes of the path that the prefix covers
};

// Length of the component at the start of `s`, up to the next separator.
std::size_t next_component(std::string_view s, bool verbatim) {
  std::size_t i = 0;
  while (i < s.size() && !is_sep(s[i], verbatim)) ++i;
  return i;
}

bool starts_with_drive(std::string_view s) {
  return s.size() >= 2 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

std::optional<Prefix> parse_prefix(std::string_view path) {
  const bool double_sep = path.size() >= 2 && is_sep(path[0], false) && is_sep(path[1], false);
  if (!double_sep) {
    if (starts_with_drive(path)) return Prefix{PrefixKind::Disk, 2};
    return std::nullopt;
  }
  // Only backslashes make a verbatim prefix: "//?/C:/x" is read further down as a UNC path with
  // server "?" and share "C:".
  if (path.starts_with("\\\\?\\")) {
    std::string_view rest = path.substr(4);
    if (rest.starts_with("UNC\\")) {
      rest = rest.substr(4);
      const std::size_t server = next_component(rest, true);
      // The 8 covers "\\?\UNC\", so "\\?\UNC\srv\share\x" gives 8 + 3 + 1 + 5 = 17.
      std::size_t used = 8 + server;
      if (server < rest.size()) used += 1 + next_component(rest.substr(server + 1), true);
      return Prefix{PrefixKind::VerbatimUnc, used};
    }
    const std::size_t first = next_component(rest, true);
    // The component must be the bare drive: "\\?\C:x" stays Verbatim with length 7.
    if (first == 2 && starts_with_drive(rest)) return Prefix{PrefixKind::VerbatimDisk, 6};
    return Prefix{PrefixKind::Verbatim, 4 + first};
  }
  if (path.size() >= 4 && path[2] == '.' && is_sep(path[3], false)) {
    return Prefix{PrefixKind::DeviceNs, 4 + next_component(path.substr(4), false)};
  }
  const std::string_view rest = path.substr(2);
  const std::size_t server = next_component(rest, false);
  // Without both server and share there is no prefix, so "\\server" becomes a root and a normal
  // component.
  if (server == 0 || server >= rest.size()) return std::nullopt;
  const std::size_t share = next_component(rest.substr(server + 1), false);
  if (share == 0) return std::nullopt;
  return Prefix{PrefixKind::Unc, 2 + server + 1 + share};
}

bool is_verbatim(PrefixKind kind) {
  return kind == PrefixKind::Verbatim || kind == PrefixKind::VerbatimUnc || kind == PrefixKind::VerbatimDisk;
}

}  // namespace

std::vector<Component> components(std::string_view path) {
  std::vector<Component> out;
  const auto prefix = parse_prefix(path);
  const bool verbatim = prefix && is_verbatim(prefix->kind);
  std::string_view rest = path;
  if (prefix) {
    out.push_back({ComponentKind::Prefix, path.substr(0, prefix->length), prefix->kind});
    rest = path.substr(prefix->length);
  }
  const bool physical_root = !rest.empty() && is_sep(rest[0], verbatim);
  // Every prefix but a drive implies a root.
  if (physical_root || (prefix && prefix->kind != PrefixKind::Disk)) {
    // An implied root, as in "\\srv\share", has empty text.
    out.push_back({ComponentKind::RootDir, physical_root ? rest.substr(0, 1) : std::string_view{}});
  }
  if (physical_root) rest.remove_prefix(1);

  // True while nothing or only a drive precedes: ".\a" and "C:.\a" keep their dot, "a\.\b" loses
  // it.
  bool first = out.empty() || (out.size() == 1 && out[0].kind == ComponentKind::Prefix &&
                               out[0].prefix == PrefixKind::Disk);
  while (!rest.empty()) {
    const std::size_t len = next_component(rest, verbatim);
    const std::string_view part = rest.substr(0, len);
    rest.remove_prefix(len < rest.size() ? len + 1 : len);
    if (part.empty()) continue;
    if (part == ".") {
      if (first || verbatim) out.push_back({ComponentKind::CurDir, part});
    } else if (part == "..") {
      // Kept rather than resolved against the component before it.
      out.push_back({ComponentKind::ParentDir, part});
    } else {
      out.push_back({ComponentKind::Normal, part});
    }
    first = false;
  }
  return out;
}

bool is_absolute(std::string_view path) {
  const auto parts = components(path);
  return parts.size() >= 2 && parts[0].kind == ComponentKind::Prefix && parts[1].kind == ComponentKind::RootDir;
}

std::string to_forward_slashes(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// The explicit length 3 keeps the NUL in the searched set. "C:game" has no separator yet fails,
// because it splits into a drive and a normal component; an empty id yields no component at all.
bool is_plain_game_id(std::string_view id) {
  // A NUL would cut the path short at the system call; a trailing separator would give one folder two names.
  if (id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
    return false;
  const auto parts = components(id);
  return parts.size() == 1 && parts[0].kind == ComponentKind::Normal;
}

}  // namespace vessiq::platform::winpath
