#pragma once
#include "peer/internal.hpp"

// Active operations: at most one per game, the downloads' cancellation tokens, the one owner of both, and the
// guard that clears a game's entries when its task ends without the explicit clean-up.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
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

class OperationGuard;
struct DownloadRun;
struct DownloadStop;

/// The runtime's active operations and active downloads, and every change to them. Lock order: the operations
/// before the downloads. Only the methods here take the locks, in that order, and the downloads are never
/// lent out, so no caller can wait for the operations while it holds the downloads. A change to the
/// operations is published as `ActiveOperationsChanged` on the sender passed in.
class OperationRegistry : public std::enable_shared_from_this<OperationRegistry> {
 public:
  /// The operations under their read lock, for a check that holds them while it waits for something else
  /// (never for this registry).
  rt::Task<rt::ReadGuard<ActiveOperationsMap>> read_operations();
  /// A copy of the operations.
  rt::Task<ActiveOperationsMap> operations();
  /// Whether the game has an operation of any kind.
  rt::Task<bool> has_operation(std::string id);
  /// The ids that have an operation.
  rt::Task<std::set<std::string>> operation_ids();
  /// The token of the game's active download, if it has one.
  rt::Task<std::optional<rt::CancellationToken>> download_token(std::string id);

  /// Enters the game with `kind` unless it has an entry of any kind; publishes the list when it did.
  rt::Task<bool> begin_operation(EventSender tx, std::string id, OperationKind kind);
  /// Removes the game's entry, whatever its kind; publishes the list when there was one.
  rt::Task<void> end_operation(EventSender tx, std::string id);
  /// Turns the game's Downloading entry into `target` (Installing or Updating) in place and publishes the
  /// list. Any other entry, or none, is left as it is with a warning; the answer is whether it changed.
  rt::Task<bool> transition_download_to_install(EventSender tx, std::string id, OperationKind target);
  /// Forgets the download's cancellation token, without cancelling it. Only `token` itself is removed: a
  /// later download of the same game keeps its own.
  rt::Task<void> clear_active_download(std::string id, rt::CancellationToken token);
  /// Ends a download's bookkeeping: its Downloading entry (an entry of another kind belongs to another
  /// operation and stays), then its token.
  rt::Task<void> finish_download_operation(EventSender tx, std::string id, rt::CancellationToken token);
  /// Records a download's entry by itself (replacing any), for a download whose operation was entered apart.
  rt::Task<void> record_download(std::string id, ActiveDownload entry);

  /// Registers `Downloading` for a game that has no operation, together with its entry in the active
  /// downloads (`token`, replacing a leftover), then publishes the operations. Nothing when the game has an
  /// operation already.
  rt::Task<std::optional<DownloadRun>> begin_download(EventSender tx, std::string id,
                                                      rt::CancellationToken token);
  /// Ends the download of a game from outside its task when the game's operation is `Downloading`: its token
  /// leaves the active downloads and is cancelled (after the locks are released); the entry stays for the
  /// task's own clean-up while the task runs, or is about to, and is removed at once when its task has ended
  /// or it has none. Any other operation (an install that has begun) is left alone. Publishes nothing.
  rt::Task<DownloadStop> stop_download(std::string id);
  /// Publishes the operations as they are.
  rt::Task<void> publish(EventSender tx);

  /// Removes the game's operation entry and publishes the change when one was removed.
  rt::Task<void> cleanup_operation_state(EventSender tx, std::string id);
  /// Removes the game's download token, without cancelling it; an entry whose task runs belongs to a newer
  /// download and stays.
  rt::Task<void> cleanup_download_state(std::string id);

 private:
  friend class OperationGuard;
  friend struct OperationRegistryProbe;  // tests only: sets up and holds the maps directly

  // The guard's clean-up without waiting: false when the lock is busy.
  bool try_cleanup_operation(const EventSender& tx, const std::string& id);
  bool try_cleanup_download(const std::string& id);

  rt::RwLock<ActiveOperationsMap> operations_;
  rt::RwLock<ActiveDownloadsMap> downloads_;
};

using SharedOperations = std::shared_ptr<OperationRegistry>;

/// Held by a task for the whole of one game's operation. Destroyed while armed, it removes the game's
/// operation entry (and, for a download guard, its download token) and publishes the change, without ever
/// blocking: a busy lock moves the clean-up into a task on the current runtime.
class OperationGuard {
 public:
  /// A guard that owns the game's operation entry only.
  OperationGuard(std::string game_id, SharedOperations operations, EventSender event_tx);
  /// A download guard, which also owns the game's entry in the active downloads.
  static OperationGuard for_download(std::string game_id, SharedOperations operations, EventSender event_tx);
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
  SharedOperations operations_;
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

/// What `stop_download` did.
struct DownloadStop {
  bool cancelled = false;          // the game's token was taken out of the active downloads and cancelled
  bool operation_removed = false;  // its `Downloading` entry was removed
};

}  // namespace vessiq::peer
