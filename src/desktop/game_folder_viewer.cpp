/*
 * Opens a catalogue game's folder in the file manager after a chain of checks, each of which logs
 * its reason and answers false. The id is checked as text and against the catalogue before the
 * disk is touched; then the game directory and the game's folder are resolved and compared.
 */
#include "desktop/game_folder_viewer.hpp"

#include "desktop/file_kind.hpp"
#include "log/log.hpp"
#include "platform/fs.hpp"
#include "platform/win_path.hpp"

namespace vessiq::desktop {
namespace {

constexpr std::string_view kTarget = "vessiq_desktop";

// Whether `path` begins, component by component, with `base`.
bool starts_with_components(const std::filesystem::path& path, const std::filesystem::path& base) {
  auto p = path.begin();
  for (const auto& part : base) {
    // A path that runs out before the base does is not inside it: "/a" fails against "/a/b".
    if (p == path.end() || *p != part)
      return false;
    ++p;
  }
  return true;
}

}  // namespace

rt::Task<bool> open_game_files(AppHandle app, std::string id) {
  if (!platform::winpath::is_plain_game_id(id)) {
    log::warn(kTarget, "Ignoring file viewer request for invalid game id: {}", id);
    co_return false;
  }
  if (!(co_await app.state.games->read())->games.contains(id)) {
    log::warn(kTarget, "Ignoring file viewer request for unknown game: {}", id);
    co_return false;
  }
  // The path is copied, so no lock on the setting is held while the disk is read and the program
  // runs.
  const std::string game_dir = *co_await app.state.game_dir->read();
  auto base = platform::canonicalize(game_dir);
  if (!base) {
    log::warn(kTarget, "Cannot open files because game directory is unavailable: {}", game_dir);
    co_return false;
  }
  const auto joined = *base / id;
  auto root = platform::canonicalize(joined);
  if (!root) {
    log::warn(kTarget, "Cannot open files because game root is unavailable: {}", joined.string());
    co_return false;
  }
  // Both sides are in canonical form here, which the comparison by component relies on. The same
  // resolved path is the one handed to the opener.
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

}  // namespace vessiq::desktop
