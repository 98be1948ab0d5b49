#include "peer/library/changed_game.hpp"

#include <vector>

#include "peer/game_folder.hpp"
#include "peer/library/names.hpp"
#include "util/utf8.hpp"

namespace vessiq::peer::library {
namespace {

// The components of a path of this system; a leading separator is kept as the component "/" so that absolute
// and relative paths differ. A backslash is part of a name here, not a separator.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/'))
    out.push_back("/");
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/')
      continue;
    const std::string_view part = path.substr(start, i - start);
    if (!part.empty() && part != ".")
      out.push_back(part);
    start = i + 1;
  }
  return out;
}

// An ordinary name: not a root, "..", or a drive or share prefix ("C:").
bool is_normal(std::string_view part) {
  return part != "/" && part != ".." && !part.ends_with(':') && utf8::is_valid(part);
}

bool is_ignored_second(std::string_view part) {
  return game_folder::is_unshared_entry(part) || !is_shareable_name(part);
}

}  // namespace

std::optional<std::string> changed_game_id(std::string_view path, std::string_view game_dir) {
  const auto base = components(game_dir);
  const auto parts = components(path);
  if (parts.size() <= base.size())
    return std::nullopt;
  for (std::size_t i = 0; i < base.size(); ++i) {
    if (parts[i] != base[i])
      return std::nullopt;
  }
  const std::string_view first = parts[base.size()];
  if (!is_normal(first) || !is_game_folder_name(first) || !is_shareable_name(first))
    return std::nullopt;
  if (parts.size() > base.size() + 1) {
    const std::string_view second = parts[base.size() + 1];
    if (is_normal(second) && is_ignored_second(second))
      return std::nullopt;
  }
  return std::string(first);
}

}  // namespace vessiq::peer::library
