/*
 * Builds the set of filesystem watches for a game directory and later corrects it by comparing it
 * with a fresh listing. `create_game_dir_watcher` registers the root and then the folders from
 * `list_watch_targets`; `reconcile_watches` is meant to be called again and again with the same
 * optional, which it either replaces whole or edits in place. Both register folders through
 * `watch_game_folder`, which keeps a path in at most one of the sets `watched` and `unwatchable`.
 */
#include "peer/library/game_dir_watcher.hpp"

#include "log/log.hpp"
#include "peer/library/names.hpp"
#include "platform/fs.hpp"

namespace vessiq::peer::library {
namespace {

constexpr std::string_view kTarget = "vessiq_peer::services::local_monitor";

// "/games/" becomes "/games", while "/" stays as it is. Plain path comparison would tell the first
// two apart, because a trailing separator adds an empty last component.
fs::path without_trailing_separators(const fs::path& path) {
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/')
    text.pop_back();
  return text;
}

// Watches one game folder. A failure leaves only that folder to the periodic scans; it is reported once
// until the folder is watched or gone.
void watch_game_folder(GameDirWatcher& watcher, const fs::path& path) {
  if (auto added = watcher.watcher->watch(path); !added) {
    if (watcher.unwatchable.insert(path).second) {
      log::warn(kTarget, "Not watching game folder {}: {}; its changes wait for the periodic scan",
                path.string(), added.error());
    }
    return;
  }
  // Clearing the mark lets a later failure of the same folder be warned about again.
  watcher.unwatchable.erase(path);
  watcher.watched.insert(path);
}

}  // namespace

bool same_dir_path(const fs::path& a, const fs::path& b) {
  return without_trailing_separators(a) == without_trailing_separators(b);
}

Result<std::vector<fs::path>> list_watch_targets(const fs::path& dir) {
  auto entries = platform::list_dir(dir);
  if (!entries) {
    if (entries.error().is_not_found())
      return std::vector<fs::path>();
    return fail(std::move(entries).error());
  }
  std::vector<fs::path> out;
  for (const auto& entry : *entries) {
    if (entry.type == platform::FileType::Directory && is_game_folder_name(entry.name) &&
        is_shareable_name(entry.name))
      out.push_back(dir / entry.name);
  }
  return out;
}

std::optional<GameDirWatcher> create_game_dir_watcher(const fs::path& root, const WatcherSender& sender) {
  // The callback holds its own copy of `sender`, since it outlives this call and the caller's
  // reference.
  auto watcher = FsWatcher::create([sender](WatcherMessage message) {
    (void)sender.send(std::move(message));  // a closed channel drops the message
  });
  if (!watcher) {
    log::warn(kTarget, "Filesystem watcher unavailable; falling back to periodic scans: {}", watcher.error());
    return std::nullopt;
  }
  GameDirWatcher out{root, std::move(*watcher), {}, {}};
  auto setup = [&]() -> Result<void> {
    // The root is watched before it is listed, so a folder created after the listing still causes
    // a notification.
    VESSIQ_TRY(out.watcher->watch(root));
    out.watched.insert(root);
    VESSIQ_TRY_ASSIGN(const auto targets, list_watch_targets(root));
    for (const auto& target : targets)
      watch_game_folder(out, target);
    return {};
  };
  if (auto ok = setup(); !ok) {
    out.watcher.reset();
    log::warn(kTarget, "Failed to initialize filesystem watcher for {}: {}; falling back to periodic scans",
              root.string(), ok.error());
    return std::nullopt;
  }
  return out;
}

void reconcile_watches(const fs::path& game_dir, std::optional<GameDirWatcher>& watcher,
                       const WatcherSender& sender) {
  if (!watcher || !same_dir_path(watcher->root, game_dir)) {
    // The new watcher is made before the old one goes, so for a moment both run.
    auto fresh = create_game_dir_watcher(game_dir, sender);
    // A failed creation stores none here, which also drops the watcher of the former directory;
    // the next call then tries afresh.
    watcher = std::move(fresh);
    return;
  }
  // The stored root is used, not `game_dir`: "/games/" and "/games" pass the check above but are
  // different keys in `watched`.
  const auto targets = list_watch_targets(watcher->root);
  if (!targets) {
    log::warn(kTarget, "Failed to reconcile filesystem watches for {}: {}", watcher->root.string(),
              targets.error());
    return;
  }
  std::set<fs::path> desired(targets->begin(), targets->end());
  // The listing holds only subfolders, so without this the loop below would unwatch the root
  // itself.
  desired.insert(watcher->root);
  for (auto it = watcher->watched.begin(); it != watcher->watched.end();) {
    if (desired.contains(*it)) {
      ++it;
      continue;
    }
    // The path is forgotten even when this fails, so a folder that reappears is registered anew.
    if (auto removed = watcher->watcher->unwatch(*it); !removed)
      log::debug(kTarget, "Failed to unwatch {}: {}", it->string(), removed.error());
    it = watcher->watched.erase(it);
  }
  std::erase_if(watcher->unwatchable, [&](const fs::path& path) { return !desired.contains(path); });
  for (const auto& path : desired) {
    if (!watcher->watched.contains(path))
      watch_game_folder(*watcher, path);
  }
}

}  // namespace vessiq::peer::library
