#pragma once
#include "peer/internal.hpp"

// Where a download's peers are now. A peer restarted at another port announces its new address under the same
// peer id, and a peer that left the table is gone: each pass of chunks asks the peer table, by the ids the
// peers had when the download began, instead of going back to the addresses of its start.

#include <optional>
#include <unordered_map>
#include <vector>

#include "peer/download/chunk.hpp"

namespace vessiq::peer::download {

/// The ids of the peers at `addresses` in the table (an exact address match); an address it does not hold is
/// left out.
PeerIds peer_ids_at(const PeerDb& table, const std::vector<SocketAddr>& addresses);

/// The download's peers at one moment, named by the address each had when the download began.
class PeerAddresses {
 public:
  /// Every peer at its address.
  PeerAddresses() = default;

  /// The peers of `ctx.peer_ids` where the table holds them now; the table's lock is held for the look-up
  /// only.
  static rt::Task<PeerAddresses> look_up(const ChunkDownloadContext& ctx);

  /// Where the peer that was at `start` is now: its current address, none once it has left the table, or
  /// `start` itself for a peer the table did not know at the start.
  std::optional<SocketAddr> current(const SocketAddr& start) const;

 private:
  std::unordered_map<SocketAddr, std::optional<SocketAddr>, SocketAddrHash> known_;
};

}  // namespace vessiq::peer::download
