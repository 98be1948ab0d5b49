/*
 * Decides whether a path from a game's file list may be written, and turns an accepted one into an
 * absolute path. The text is tested first; the resolved path is then measured against the resolved
 * game folder and tested again. Both passes end in below_root_reason, so a rule added there covers
 * the spelling in the list as well as the place it leads to.
 */
#include "peer/download/paths.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "json/debug_format.hpp"
#include "peer/game_folder.hpp"
#include "peer/relative_path.hpp"
#include "platform/win_path.hpp"

namespace vessiq::peer::download {

namespace {

bool is_plain_component(std::string_view part) {
  // The view is given length 3 so that the NUL character belongs to the searched set; built from
  // the literal alone it would end before it.
  return !part.empty() && part != "." && part != ".." &&
         part.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Why a component may not be written, if it may not. `at_root`: a direct entry of the game's folder.
std::optional<std::string> reserved_reason(std::string_view name, bool at_root) {
  if (!game_folder::is_reserved_for_download(name, at_root))
    return std::nullopt;
  return fmt::format("\"{}\" is reserved", json::bounded_text(name));
}

// Keeps empty components: "game//a" gives "game", "" and "a", and the empty one is refused later.
// Even empty text yields one part, which is what makes parts.front() valid in check_game_path.
std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto slash = text.find('/');
    parts.push_back(text.substr(0, slash));
    if (slash == std::string_view::npos)
      return parts;
    text.remove_prefix(slash + 1);
  }
}

// The rules on the components below the game's folder.
std::optional<std::string> below_root_reason(const std::vector<std::string>& parts) {
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!is_plain_component(parts[i]))
      return std::string("the path is not a plain path inside the game's folder");
    if (auto reason = reserved_reason(parts[i], i == 0))
      return reason;
  }
  return std::nullopt;
}

tl::unexpected<Error> refuse(std::string_view relative_path, std::string_view game_id,
                             std::string_view reason) {
  return fail("refusing to download {} for game {}: {}", json::bounded_text(relative_path),
              json::bounded_text(game_id), reason);
}

}  // namespace

Result<void> check_game_path(std::string_view game_id, std::string_view relative_path) {
  const std::string text = platform::winpath::to_forward_slashes(relative_path);
  const auto parts = split(text);
  if (!platform::winpath::is_plain_game_id(game_id) || parts.front() != game_id)
    return refuse(relative_path, game_id, "the path is not inside the game's folder");
  const std::vector<std::string> rest(parts.begin() + 1, parts.end());
  if (auto reason = below_root_reason(rest))
    return refuse(relative_path, game_id, *reason);
  return {};
}

Result<fs::path> resolve_game_path(const fs::path& game_dir, std::string_view game_id,
                                   std::string_view relative_path) {
  VESSIQ_TRY(check_game_path(game_id, relative_path));
  VESSIQ_TRY_ASSIGN(auto resolved, validate_relative_path(game_dir, relative_path));
  VESSIQ_TRY_ASSIGN(const auto root, validate_relative_path(game_dir, game_id));
  const fs::path inside = resolved.lexically_relative(root);
  std::vector<std::string> parts;
  for (const auto& part : inside) {
    // A path equal to the root comes out as ".", which is dropped here, so the game's folder
    // itself passes with no parts.
    if (part != ".")
      parts.push_back(part.string());
  }
  // lexically_relative gives an empty path when no relative form exists, and a leading ".." when
  // the target is outside: root games/a and target games/b/x give ../b/x.
  if (inside.empty() || (!parts.empty() && parts.front() == ".."))
    return refuse(relative_path, game_id, "a link leads out of the game's folder");
  if (auto reason = below_root_reason(parts))
    return refuse(relative_path, game_id, *reason);
  return resolved;
}

}  // namespace vessiq::peer::download
