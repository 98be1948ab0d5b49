#pragma once

// The shared context of one peer runtime. Copies share every object; each mutable member has its own lock.

#include <filesystem>
#include <memory>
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

template <class T>
using Shared = std::shared_ptr<rt::RwLock<T>>;

template <class T>
Shared<T> make_shared_lock(T value = T{}) {
  return std::make_shared<rt::RwLock<T>>(std::move(value));
}

using CatalogIds = std::set<std::string>;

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
};

}  // namespace vessiq::peer
