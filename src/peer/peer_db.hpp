#pragma once
#include "peer/internal.hpp"

// The table of known remote peers: who they are, where they listen, when they were last heard from, their
// libraries and the file lists they returned. Callers hold the shared table's lock around each operation.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/game.hpp"
#include "proto/records.hpp"
#include "proto/socket_addr.hpp"
#include "rt/sync.hpp"
#include "util/error.hpp"

namespace vessiq::peer {

struct SocketAddrHash {
  std::size_t operator()(const proto::SocketAddr& addr) const noexcept;
};

struct PeerEntry {
  std::string peer_id;
  std::vector<std::string> features;
  std::unordered_map<std::string, proto::GameSummary> games;
  std::unordered_map<std::string, std::vector<db::GameFileDescription>> game_files;
  proto::SocketAddr addr;
  std::chrono::steady_clock::time_point last_seen;
  std::uint64_t library_rev = 0;
  std::uint64_t library_digest = 0;
  /// Whether `games` came whole from a Hello or HelloAck (a peer known only from mDNS has no library yet).
  bool has_snapshot = false;
};

/// A peer that left the table without saying Goodbye (found silent or unreachable): where it last listened
/// and when it left.
struct LostPeer {
  proto::SocketAddr addr;
  std::chrono::steady_clock::time_point lost_at;
};

/// File lists by peer: each peer's address and the descriptions it listed for one game.
using FileLists = std::vector<std::pair<proto::SocketAddr, std::vector<db::GameFileDescription>>>;

class PeerDb {
 public:
  struct Upsert {
    bool is_new;
    bool addr_changed;
    bool operator==(const Upsert&) const = default;
  };

  /// Enters or refreshes a peer. A different peer holding `addr` is evicted first, silently.
  Upsert upsert_peer(std::string id, const proto::SocketAddr& addr);
  std::optional<PeerEntry> remove_peer(const std::string& id);
  /// `remove_peer`, remembering the peer as lost until it is entered again (or another peer is entered at its
  /// address) or `forget_lost` drops it: a peer that went silent may come back at the same address.
  std::optional<PeerEntry> remove_lost_peer(const std::string& id);
  void forget_lost(const std::string& id);
  /// The peers removed as lost and not entered again, by id.
  const std::map<std::string, LostPeer>& lost_peers() const { return lost_; }
  /// The peer at this exact address, else the only peer with the same IP address (any port).
  std::optional<std::string> peer_id_for_addr(const proto::SocketAddr& addr) const;
  /// Peers that list the game as Ready.
  std::vector<proto::SocketAddr> peers_with_game(const std::string& game_id) const;
  /// Ready peers with the greatest version of the game; all Ready peers when none has a version.
  std::vector<proto::SocketAddr> peers_with_latest_version(const std::string& game_id) const;
  /// The stored file lists of the newest-version peers, in table order.
  FileLists latest_file_lists(const std::string& game_id) const;
  std::vector<proto::SocketAddr> peer_addresses() const;

  PeerEntry* find(const std::string& id);
  const PeerEntry* find(const std::string& id) const;
  const std::unordered_map<std::string, PeerEntry>& peers() const { return peers_; }
  std::size_t size() const { return peers_.size(); }

 private:
  std::unordered_map<std::string, PeerEntry> peers_;
  std::unordered_map<proto::SocketAddr, std::string, SocketAddrHash> addr_index_;
  std::map<std::string, LostPeer> lost_;
};

using SharedPeerDb = std::shared_ptr<rt::RwLock<PeerDb>>;

/// Refreshes `last_seen` of the peer at `addr` (as `peer_id_for_addr` finds it) if the table's write lock is
/// free at once; false when it was not. Never waits, so the reader of a busy stream can call it.
bool try_refresh_last_seen(rt::RwLock<PeerDb>& table, const proto::SocketAddr& addr);

/// The outcome of settling each file's size from the newest-version peers' file lists.
struct MajorityValidation {
  std::vector<db::GameFileDescription> validated_files;
  std::vector<proto::SocketAddr> trusted_peers;
  std::unordered_map<std::string, std::vector<proto::SocketAddr>> file_peers;
};

/// Settles one size per file by plurality of peers; a tie for the greatest count is an error. A peer votes
/// once for a path however many entries (in either slash form) it lists for it, and not at all when its
/// entries give the path two sizes. Linear in the number of entries.
Result<MajorityValidation> majority_file_sizes(const FileLists& lists);

/// `majority_file_sizes` over the table's newest-version file lists for the game.
Result<MajorityValidation> majority_file_sizes(const PeerDb& peer_db, const std::string& game_id);

}  // namespace vessiq::peer
