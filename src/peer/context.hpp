#pragma once
#include "peer/internal.hpp"

// The shared context of one peer runtime. Copies share every object; each mutable member has its own lock.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "db/game.hpp"
#include "peer/catalog.hpp"
#include "peer/local_library.hpp"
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

/// Peer ids with a piece of work in flight (at most one check of a peer at a time).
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

/// The peers whose library resync runs (at most one per peer), each with the highest revision that the peer
/// announced while it ran: a snapshot older than that announcement calls for one more resync.
class ResyncSet {
 public:
  /// Starts a resync of the peer: true when none ran; otherwise `announced` is kept for the running one.
  bool begin(const std::string& peer_id, std::uint64_t announced) {
    std::lock_guard lock(mutex_);
    const auto [it, inserted] = running_.try_emplace(peer_id);
    if (!inserted)
      it->second = std::max(it->second.value_or(0), announced);
    return inserted;
  }
  /// Keeps a revision the peer announced, when its resync runs.
  void announce(const std::string& peer_id, std::uint64_t revision) {
    std::lock_guard lock(mutex_);
    if (const auto it = running_.find(peer_id); it != running_.end())
      it->second = std::max(it->second.value_or(0), revision);
  }
  /// Called when a resync succeeded with `stored` as the peer's revision: true (and the announcement used up)
  /// when the peer announced a newer one meanwhile, so the resync goes on; else the resync ends.
  bool again(const std::string& peer_id, std::uint64_t stored) {
    std::lock_guard lock(mutex_);
    const auto it = running_.find(peer_id);
    if (it == running_.end())
      return false;
    if (it->second && *it->second > stored) {
      it->second.reset();
      return true;
    }
    running_.erase(it);
    return false;
  }
  void end(const std::string& peer_id) {
    std::lock_guard lock(mutex_);
    running_.erase(peer_id);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::optional<std::uint64_t>> running_;
};

struct PeerCtx {
  Shared<std::filesystem::path> game_dir;
  std::filesystem::path state_dir;
  Shared<std::optional<db::GameDb>> local_game_db;
  Shared<LocalLibraryState> local_library;
  SharedPeerDb peer_db;
  /// The address announced to peers; empty until the server has bound.
  Shared<std::optional<proto::SocketAddr>> local_peer_addr;
  /// The active operations and downloads; the only way to them.
  SharedOperations operations;
  std::shared_ptr<install::Unpacker> unpacker;
  Shared<CatalogIds> catalog;
  std::string peer_id;
  rt::CancellationToken shutdown;
  rt::TaskTracker task_tracker;
  /// The TLS identity and transport settings of every exchange with peers.
  std::shared_ptr<const net::Network> network;
  /// Peers whose library resync is running.
  std::shared_ptr<ResyncSet> resyncs = std::make_shared<ResyncSet>();
  /// Peers whose recorded address is being checked after a Goodbye or a Hello that came from elsewhere.
  std::shared_ptr<PeerIdSet> goodbye_checks = std::make_shared<PeerIdSet>();
  std::shared_ptr<PeerIdSet> hello_checks = std::make_shared<PeerIdSet>();
};

/// A context with fresh runtime state (empty library, maps and listen address, a new task tracker) around the
/// objects handed in.
inline PeerCtx make_peer_ctx(std::filesystem::path game_dir, std::filesystem::path state_dir,
                             SharedPeerDb peer_db, std::shared_ptr<install::Unpacker> unpacker,
                             Shared<CatalogIds> catalog, std::string peer_id, rt::CancellationToken shutdown,
                             std::shared_ptr<const net::Network> network) {
  return PeerCtx{
      .game_dir = make_shared_lock(std::move(game_dir)),
      .state_dir = std::move(state_dir),
      .local_game_db = make_shared_lock<std::optional<db::GameDb>>(),
      .local_library = make_shared_lock<LocalLibraryState>(),
      .peer_db = std::move(peer_db),
      .local_peer_addr = make_shared_lock<std::optional<proto::SocketAddr>>(),
      .operations = std::make_shared<OperationRegistry>(),
      .unpacker = std::move(unpacker),
      .catalog = std::move(catalog),
      .peer_id = std::move(peer_id),
      .shutdown = std::move(shutdown),
      .task_tracker = rt::TaskTracker(),
      .network = std::move(network),
  };
}

}  // namespace vessiq::peer
