#pragma once

// Active operations: at most one per game, and the guard that clears a game's entries when its task ends
// without the explicit clean-up.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "rt/cancel.hpp"
#include "rt/channel.hpp"
#include "rt/sync.hpp"

namespace vessiq::peer {

struct PeerEvent;
using EventSender = rt::Sender<PeerEvent>;

enum class OperationKind : std::uint8_t {
  Downloading = 0,
  Installing,
  Updating,
  Uninstalling,
  RemovingDownload
};

/// The variant's name: "Downloading", "Installing", …
std::string_view operation_kind_name(OperationKind kind);

/// One entry of a published snapshot of the active operations.
struct ActiveOperation {
  std::string id;
  OperationKind operation;

  bool operator==(const ActiveOperation&) const = default;
};

/// A game's entry in the active downloads: the download's cancellation token and the mark of its task. The
/// task counts as running from the registration of its `Downloading` operation (`begin_download`) until its
/// `DownloadRun` is gone; an entry made without one counts as having no task.
struct ActiveDownload {
  rt::CancellationToken token;
  std::weak_ptr<const void> task;

  bool task_running() const { return !task.expired(); }
};

using ActiveOperationsMap = std::unordered_map<std::string, OperationKind>;
using ActiveDownloadsMap = std::unordered_map<std::string, ActiveDownload>;
using SharedActiveOperations = std::shared_ptr<rt::RwLock<ActiveOperationsMap>>;
using SharedActiveDownloads = std::shared_ptr<rt::RwLock<ActiveDownloadsMap>>;

/// Held by a task for the whole of one game's operation. Destroyed while armed, it removes the game's
/// operation entry (and, for a download guard, its download token) and publishes the change, without ever
/// blocking: a busy lock moves the clean-up into a task on the current runtime.
class OperationGuard {
 public:
  /// A guard that owns the game's operation entry only.
  OperationGuard(std::string game_id, SharedActiveOperations active_operations, EventSender event_tx);
  /// A download guard, which also owns the game's entry in `active_downloads`.
  OperationGuard(std::string game_id, SharedActiveOperations active_operations,
                 SharedActiveDownloads active_downloads, EventSender event_tx);
  ~OperationGuard();
  OperationGuard(OperationGuard&& other) noexcept;
  OperationGuard(const OperationGuard&) = delete;
  OperationGuard& operator=(const OperationGuard&) = delete;

  void disarm() { armed_ = false; }
  bool armed() const { return armed_; }

 private:
  void clean_operation();
  void clean_download();

  std::string game_id_;
  SharedActiveOperations active_operations_;
  SharedActiveDownloads active_downloads_;
  EventSender event_tx_;
  bool clears_download_ = false;
  bool armed_ = true;
};

/// One game's download from the registration of its `Downloading` operation to the end of its task. The
/// handler that registered it holds it while it prepares the task, then moves it into the task, which keeps
/// it to its end (on the normal path it ends the operation itself and disarms `guard`). While it lives the
/// download counts as running: when its game loses its last peer the download is cancelled and the game stays
/// busy until the task has cleaned up. Members go in reverse order, so the task no longer counts as running
/// when the guard cleans up.
struct DownloadRun {
  OperationGuard guard;  // a download guard: clears both of the game's entries when dropped armed
  rt::CancellationToken token;
  std::shared_ptr<const void> running;
};

/// Registers `Downloading` for a game that has no operation, together with its entry in the active downloads
/// (`token`, replacing a leftover), under both locks (active operations first), then publishes the active
/// operations. Nothing when the game has an operation already.
rt::Task<std::optional<DownloadRun>> begin_download(SharedActiveOperations active_operations,
                                                    SharedActiveDownloads active_downloads,
                                                    EventSender event_tx, std::string game_id,
                                                    rt::CancellationToken token);

/// What `stop_download` did.
struct DownloadStop {
  bool cancelled = false;          // the game's token was taken out of the active downloads and cancelled
  bool operation_removed = false;  // its `Downloading` entry was removed
};

/// Ends the download of a game from outside its task, under both locks (active operations first), when the
/// game's operation is `Downloading`: its token leaves the active downloads and is cancelled (after the locks
/// are released); the entry stays for the task's own clean-up while the task runs, or is about to, and is
/// removed at once when its task has ended or it has none. Any other operation (an install that has begun) is
/// left alone. Publishes nothing.
rt::Task<DownloadStop> stop_download(SharedActiveOperations active_operations,
                                     SharedActiveDownloads active_downloads, std::string game_id);

/// Removes the game's operation entry under the write lock and publishes the change when one was removed.
rt::Task<void> cleanup_operation_state(SharedActiveOperations active_operations, EventSender event_tx,
                                       std::string game_id);
/// Removes the game's download token under the write lock, without cancelling it; an entry whose task runs
/// belongs to a newer download and stays.
rt::Task<void> cleanup_download_state(SharedActiveDownloads active_downloads, std::string game_id);

}  // namespace vessiq::peer
