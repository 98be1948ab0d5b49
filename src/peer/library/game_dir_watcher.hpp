#pragma once
#include "peer/internal.hpp"

// The watch set of the local monitor: the game directory and each game folder directly inside
// it, every one watched non-recursively, kept in step with the directory by `reconcile_watches`. Every
// notification and error goes unfiltered into the monitor's channel. A game folder that cannot be watched
// (no read access) is left out with a WARN and tried again at each reconciliation; the rest stay watched.

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "peer/library/watcher.hpp"
#include "rt/channel.hpp"
#include "util/error.hpp"

namespace vessiq::peer::library {

namespace fs = std::filesystem;

/// The watcher the monitor owns, with its root and the folders it watches.
struct GameDirWatcher {
  fs::path root;  // the game directory it was made for
  std::unique_ptr<FsWatcher> watcher;
  std::set<fs::path> watched;      // each exactly as passed to the watcher
  std::set<fs::path> unwatchable;  // game folders whose watch failed, warned about once
};

using WatcherSender = rt::Sender<WatcherMessage>;

/// Whether two paths name the same folder component by component (a trailing separator makes no difference).
bool same_dir_path(const fs::path& a, const fs::path& b);

/// The entries of `dir` that are folders by their own type (not links), with a valid UTF-8 name other than
/// ".vessiq", as full paths in listing order. A missing `dir` gives none.
Result<std::vector<fs::path>> list_watch_targets(const fs::path& dir);

/// A watcher of `root` and its game folders whose callback sends into `sender`, or none after a WARN (target
/// `vessiq_peer::services::local_monitor`).
std::optional<GameDirWatcher> create_game_dir_watcher(const fs::path& root, const WatcherSender& sender);

/// Brings `watcher` in line with `game_dir`: a new watcher when there is none or the directory changed,
/// otherwise new game folders watched and vanished ones forgotten. Reports its failures in the log.
void reconcile_watches(const fs::path& game_dir, std::optional<GameDirWatcher>& watcher,
                       const WatcherSender& sender);

}  // namespace vessiq::peer::library
