#pragma once

// Active operations: at most one per game, and the guard that clears a game's entries when its task ends
// without the explicit clean-up.

#include <cstdint>
#include <memory>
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

using ActiveOperationsMap = std::unordered_map<std::string, OperationKind>;
using ActiveDownloadsMap = std::unordered_map<std::string, rt::CancellationToken>;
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

/// Removes the game's operation entry under the write lock and publishes the change when one was removed.
rt::Task<void> cleanup_operation_state(SharedActiveOperations active_operations, EventSender event_tx,
                                       std::string game_id);
/// Removes the game's download token under the write lock, without cancelling it.
rt::Task<void> cleanup_download_state(SharedActiveDownloads active_downloads, std::string game_id);

}  // namespace vessiq::peer
