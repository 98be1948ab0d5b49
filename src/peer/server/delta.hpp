#pragma once

// Library changes pushed by peers: a delta that continues from the stored revision is applied in place; any
// other delta from a known peer leads to a fresh handshake with it (a resync).
//
// A delta counts only when the connection's remote address belongs to the named peer in the table. Several
// peers may share one IP, and a host may send from another address than the one it announced, so a delta that
// cannot be matched is not dropped: it is checked with the address the table holds, by a resync from there.

#include <optional>
#include <string>

#include "peer/server/handshake.hpp"

namespace vessiq::peer::server {

/// Applies or discards a delta from `peer_id`; a discarded delta of a known peer starts a resync from its
/// recorded address (one per peer at a time).
rt::Task<void> handle_library_delta(HandshakeCtx ctx, std::string peer_id, proto::LibraryDelta delta,
                                    std::optional<proto::SocketAddr> remote);

/// Handshakes with the peer until its stored revision is at least every revision it announced meanwhile;
/// logs a failure. Ends at the shutdown token.
rt::Task<void> resync_peer_library(HandshakeCtx ctx, proto::SocketAddr addr, std::string peer_id,
                                   std::string operation);

}  // namespace vessiq::peer::server
