#pragma once
#include "peer/internal.hpp"

// The `QuicServer` component: binds, advertises the peer, reports it ready and accepts connections until the
// runtime stops.

#include <functional>

#include "peer/context.hpp"
#include "peer/events.hpp"
#include "proto/socket_addr.hpp"

namespace vessiq::peer::server {

/// Announces the peer (mDNS) for the bound address: writes the announced address into the listen-address slot
/// and returns what keeps the announcement standing (released when the server ends).
using Advertise = std::function<rt::Task<Result<std::shared_ptr<void>>>(PeerCtx, proto::SocketAddr bound)>;

/// Publishes the bound address itself, without any announcement: for tests and for peers that are told of
/// each other by address.
Advertise advertise_bound_address();

rt::Task<Result<void>> run_quic_server(proto::SocketAddr listen_addr, PeerCtx ctx, EventSender tx,
                                       Advertise advertise);

}  // namespace vessiq::peer::server
