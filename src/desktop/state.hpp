#pragma once

// The desktop backend's managed state. `VessiqState` has ten members, each locked by itself (the last is
// written once); copies share every member, so a task or the peer runtime can keep a handle to one of them.
// `PeerEventTx` holds the sending end of the `PeerEvent` channel for the application's life.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/game.hpp"
#include "desktop/install_settings.hpp"
#include "desktop/unpack_log_entry.hpp"
#include "peer/face/peer.hpp"

namespace vessiq::desktop {

/// A value written once and read without a lock afterwards. Copies share the cell.
template <class T>
class SetOnce {
 public:
  /// Stores the value; false, and the old value kept, when one was stored before.
  bool set(T value) const {
    std::lock_guard lock(cell_->mutex);
    if (cell_->ready.load(std::memory_order_relaxed))
      return false;
    cell_->value = std::move(value);
    cell_->ready.store(true, std::memory_order_release);
    return true;
  }
  /// The value, or nullptr before it is set.
  const T* get() const { return cell_->ready.load(std::memory_order_acquire) ? &*cell_->value : nullptr; }

 private:
  struct Cell {
    std::mutex mutex;
    std::atomic<bool> ready{false};
    std::optional<T> value;
  };
  std::shared_ptr<Cell> cell_ = std::make_shared<Cell>();
};

using InstallSettingsMap = std::unordered_map<std::string, InstallSettings>;

struct VessiqState {
  peer::Shared<std::optional<peer::CommandSender>> peer_command_tx =
      peer::make_shared_lock<std::optional<peer::CommandSender>>();
  peer::Shared<std::optional<peer::PeerRuntimeHandle>> peer_runtime =
      peer::make_shared_lock<std::optional<peer::PeerRuntimeHandle>>();
  /// Why the runtime last failed to start, until a start succeeds: told again to a page that asks for the
  /// games, which may have registered its listeners after the failure was sent.
  peer::Shared<std::optional<std::string>> runtime_start_failure =
      peer::make_shared_lock<std::optional<std::string>>();
  peer::Shared<db::GameDb> games = peer::make_shared_lock<db::GameDb>();
  peer::Shared<peer::ActiveOperationsMap> active_operations =
      peer::make_shared_lock<peer::ActiveOperationsMap>();
  peer::Shared<std::string> game_dir = peer::make_shared_lock<std::string>();
  peer::SharedPeerDb peer_db = peer::make_shared_lock<peer::PeerDb>();
  peer::Shared<peer::CatalogIds> catalog_ids = peer::make_shared_lock<peer::CatalogIds>();
  peer::Shared<std::vector<UnpackLogEntry>> unpack_logs =
      peer::make_shared_lock<std::vector<UnpackLogEntry>>();
  peer::Shared<InstallSettingsMap> install_settings = peer::make_shared_lock<InstallSettingsMap>();
  SetOnce<std::filesystem::path> app_state_dir;
};

struct PeerEventTx {
  peer::EventSender tx;
};

}  // namespace vessiq::desktop
