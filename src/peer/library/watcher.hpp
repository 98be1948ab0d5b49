#pragma once
#include "peer/internal.hpp"

// The platform's file-system change watcher, behind a small interface: it watches single folders
// non-recursively and hands every change notification and every error to one callback, on a thread of its
// own. One backend per platform (watcher_inotify.cpp here).

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "util/error.hpp"

namespace vessiq::peer::library {

namespace fs = std::filesystem;

/// What a change notification reports. A rename counts as a modification; the monitor tells only `Access`
/// (a file opened or read without change, or closed after writing) apart from the rest.
enum class ChangeKind { Create, Modify, Remove, Access, Any, Other };

/// One change: its kind and the absolute paths it concerns (the watched folder joined with the entry's name,
/// or the watched folder itself).
struct ChangeEvent {
  ChangeKind kind = ChangeKind::Any;
  std::vector<fs::path> paths;
};

/// An error the watcher reports, such as a lost queue of events.
struct WatcherError {
  std::string message;
};

/// One element of the monitor's channel: exactly what the watcher hands to its callback.
using WatcherMessage = std::variant<ChangeEvent, WatcherError>;

class FsWatcher {
 public:
  /// Runs on the watcher's own thread for each notification or error; it must not block.
  using Callback = std::function<void(WatcherMessage)>;

  /// Starts a watcher and its thread (the platform's backend).
  static Result<std::unique_ptr<FsWatcher>> create(Callback callback);

  /// Releasing the watcher stops its thread; no callback runs after the destructor has returned.
  virtual ~FsWatcher() = default;
  /// Watches the entries of one folder (or one file), not deeper. Fails when the path cannot be watched.
  virtual Result<void> watch(const fs::path& path) = 0;
  /// Stops watching a path given to `watch` before.
  virtual Result<void> unwatch(const fs::path& path) = 0;
};

}  // namespace vessiq::peer::library
