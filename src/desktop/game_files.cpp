/*
 * Serves two page requests about a game's files: opening its folder in the file manager and
 * reading its thumbnail. Both take an id from the page and check that it is a plain name before it
 * becomes part of a path. open_game_files() also wants the id in the catalogue and the resolved
 * folder inside the resolved game directory. It answers with a bool and logs the reason, while
 * get_game_thumbnail() returns its error to the caller.
 */
#include "desktop/game_files.hpp"

#include "desktop/file_kind.hpp"
#include "log/log.hpp"
#include "platform/fs.hpp"
#include "platform/win_path.hpp"

namespace vessiq::desktop {

namespace {

constexpr std::string_view kTarget = "vessiq_desktop";

// Whether `path` begins, component by component, with `base`.
bool starts_with_components(const std::filesystem::path& path, const std::filesystem::path& base) {
  // Whole components are compared because a text prefix would take "/games2/x" for a path inside
  // "/games". Equal paths pass as well.
  auto p = path.begin();
  for (const auto& part : base) {
    if (p == path.end() || *p != part)
      return false;
    ++p;
  }
  return true;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Each byte goes through uint8_t first, since a signed char of 0x80 or more would widen with
    // its upper bits set and spoil the index.
    const auto n = std::uint32_t(std::uint8_t(bytes[i])) << 16 |
                   std::uint32_t(std::uint8_t(bytes[i + 1])) << 8 | std::uint8_t(bytes[i + 2]);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One or two bytes are left over, and "=" fills the group up to four characters: "Ma" becomes
  // "TWE=" and "M" becomes "TQ==".
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    auto n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    if (rest == 2)
      n |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

rt::Task<bool> open_game_files(AppHandle app, std::string id) {
  if (!platform::winpath::is_plain_game_id(id)) {
    log::warn(kTarget, "Ignoring file viewer request for invalid game id: {}", id);
    co_return false;
  }
  if (!(co_await app.state.games->read())->games.contains(id)) {
    log::warn(kTarget, "Ignoring file viewer request for unknown game: {}", id);
    co_return false;
  }
  const std::string game_dir = *co_await app.state.game_dir->read();
  auto base = platform::canonicalize(game_dir);
  if (!base) {
    log::warn(kTarget, "Cannot open files because game directory is unavailable: {}", game_dir);
    co_return false;
  }
  const auto joined = *base / id;
  // The folder is resolved after the id is joined, so a game folder that links elsewhere is judged
  // by its target. The base is resolved too, as otherwise a link in the game directory's own path
  // would make the two differ.
  auto root = platform::canonicalize(joined);
  if (!root) {
    log::warn(kTarget, "Cannot open files because game root is unavailable: {}", joined.string());
    co_return false;
  }
  if (!names_directory(*root) || !starts_with_components(*root, *base)) {
    log::warn(kTarget, "Refusing to open file viewer outside game directory: {}", root->string());
    co_return false;
  }
  if (auto opened = open_folder(app.services->platform.folder_opener, *root); !opened) {
    log::error(kTarget, "Failed to open file viewer for {}: {}", root->string(), opened.error());
    co_return false;
  }
  co_return true;
}

rt::Task<Result<std::string>> get_game_thumbnail(AppHandle app, std::string game_id) {
  // The id names a file: only a plain name without NUL reaches the path, so "../x" or "/etc/x" cannot.
  if (!platform::winpath::is_plain_game_id(game_id) || game_id.find('\0') != std::string::npos)
    co_return fail("invalid game id for a thumbnail: \"{}\"", game_id);
  auto resources = app.services->resource_dir();
  if (!resources)
    co_return fail(resources.error());
  // The file is read whole, as the data URL carries the complete image.
  auto bytes = platform::read_file(*resources / "assets" / (game_id + ".jpg"));
  if (!bytes)
    co_return fail(bytes.error());
  co_return "data:image/jpeg;base64," + base64_encode(*bytes);
}

}  // namespace vessiq::desktop
