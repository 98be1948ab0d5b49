#pragma once

// The shared context of one peer runtime. Copies share every object; each mutable member has its own lock.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "db/game.hpp"
#include "peer/library/state.hpp"
#include "peer/operations.hpp"
#include "peer/peer_db.hpp"
#include "proto/socket_addr.hpp"
#include "rt/cancel.hpp"
#include "rt/sync.hpp"
#include "rt/tracker.hpp"

namespace vessiq::peer {

namespace install {
class Unpacker;
}
namespace net {
struct Network;
}

template <class T>
using Shared = std::shared_ptr<rt::RwLock<T>>;

template <class T>
Shared<T> make_shared_lock(T value = T{}) {
  return std::make_shared<rt::RwLock<T>>(std::move(value));
}

using CatalogIds = std::set<std::string>;

/// Peer ids with a piece of work in flight (at most one library resync per peer).
struct PeerIdSet {
  std::mutex mutex;
  std::set<std::string> ids;

  /// Adds the id; false when it was there already.
  bool insert(const std::string& id) {
    std::lock_guard lock(mutex);
    return ids.insert(id).second;
  }
  void erase(const std::string& id) {
    std::lock_guard lock(mutex);
    ids.erase(id);
  }
};

struct PeerCtx {
  Shared<std::filesystem::path> game_dir;
  std::filesystem::path state_dir;
  Shared<std::optional<db::GameDb>> local_game_db;
  Shared<library::LocalLibraryState> local_library;
  SharedPeerDb peer_db;
  /// The address announced to peers; empty until the server has bound.
  Shared<std::optional<proto::SocketAddr>> local_peer_addr;
  SharedActiveOperations active_operations;
  SharedActiveDownloads active_downloads;
  std::shared_ptr<install::Unpacker> unpacker;
  Shared<CatalogIds> catalog;
  std::string peer_id;
  rt::CancellationToken shutdown;
  rt::TaskTracker task_tracker;
  /// The TLS identity and transport settings of every exchange with peers.
  std::shared_ptr<const net::Network> network;
  /// Peers whose library resync is running.
  std::shared_ptr<PeerIdSet> resyncs = std::make_shared<PeerIdSet>();
};

}  // namespace vessiq::peer
