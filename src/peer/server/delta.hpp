#pragma once

// Library changes pushed by peers: a delta that continues from the stored revision is applied in place; any
// other delta from a known peer leads to a fresh handshake with it (a resync).

#include <optional>
#include <string>

#include "peer/server/handshake.hpp"

namespace vessiq::peer::server {

/// Applies or discards a delta from `peer_id`. Honoured only when the connection's remote address belongs to
/// that peer in the table; a delta onto a library that did not come from a handshake starts a resync instead.
rt::Task<void> handle_library_delta(HandshakeCtx ctx, std::string peer_id, proto::LibraryDelta delta,
                                    std::optional<proto::SocketAddr> remote);

/// One handshake with the peer; at most one runs per peer.
rt::Task<void> resync_peer_library(HandshakeCtx ctx, proto::SocketAddr addr, std::string peer_id,
                                   std::string operation);

}  // namespace vessiq::peer::server
