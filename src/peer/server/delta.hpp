#pragma once
#include "peer/internal.hpp"

// Library changes pushed by peers: a delta that continues from the stored revision is applied in place; any
// other delta from a known peer leads to a fresh handshake with it (a resync).
//
// A delta counts only when the connection's remote address belongs to the named peer in the table. Several
// peers may share one IP, and a host may send from another address than the one it announced, so a delta that
// cannot be matched is not dropped: it is checked with the address the table holds, by a resync from there.
//
// A library built by deltas stays within what one snapshot can carry (the frame limit bounds a snapshot, not
// a series of deltas): a delta that would outgrow it is treated as one that does not chain.

#include <optional>
#include <string>
#include <unordered_map>

#include "peer/server/handshake.hpp"

namespace vessiq::peer::server {

/// The weight of the library that `delta` leaves of `games`: each summary weighs its id, name and version
/// texts plus a fixed part below what its other fields take to encode, so a snapshot of N bytes weighs less
/// than N. Never less than the result's real weight; O(library + delta log delta), copying no summary.
std::size_t library_weight_after(const std::unordered_map<std::string, proto::GameSummary>& games,
                                 const proto::LibraryDelta& delta);

/// Whether the library that `delta` leaves of `games` weighs at most one frame (`quic::kMaxFrameLen`), as
/// every library one snapshot carries does.
bool fits_in_a_snapshot(const std::unordered_map<std::string, proto::GameSummary>& games,
                        const proto::LibraryDelta& delta);

/// Applies or discards a delta from `peer_id`; a discarded delta of a known peer starts a resync from its
/// recorded address (one per peer at a time).
rt::Task<void> handle_library_delta(HandshakeCtx ctx, std::string peer_id, proto::LibraryDelta delta,
                                    std::optional<proto::SocketAddr> remote);

/// Handshakes with the peer until its stored revision is at least every revision it announced meanwhile;
/// logs a failure. Ends at the shutdown token.
rt::Task<void> resync_peer_library(HandshakeCtx ctx, proto::SocketAddr addr, std::string peer_id,
                                   std::string operation);

}  // namespace vessiq::peer::server
