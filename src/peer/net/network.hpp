#pragma once

// The client side of the peer protocol: a fresh QUIC connection per exchange, with the peers' shared TLS
// identity. Log target "vessiq_peer::network".

#include <memory>
#include <optional>
#include <string>

#include "proto/request.hpp"
#include "proto/response.hpp"
#include "proto/socket_addr.hpp"
#include "quic/quic.hpp"
#include "rt/runtime.hpp"
#include "util/error.hpp"

namespace vessiq::peer::net {

/// What every outbound exchange needs: the shared identity and the client's transport settings.
struct Network {
  quic::Identity identity;
  quic::Settings client = quic::client_settings();
  quic::Settings server = quic::server_settings();
};
using SharedNetwork = std::shared_ptr<const Network>;

quic::SocketAddr to_endpoint(const proto::SocketAddr& addr);
proto::SocketAddr from_endpoint(const quic::SocketAddr& endpoint);

rt::Task<Result<quic::Connection>> connect(const Network& network, const proto::SocketAddr& addr);

/// Writes one request as one frame on a fresh connection and stream, finishes the stream and reads nothing.
rt::Task<Result<void>> send_message(SharedNetwork network, proto::SocketAddr addr, proto::Request request);

/// Sends `Goodbye` with the own peer id, bounded to `limit` (1 s); logs its own failures and never fails.
rt::Task<void> send_goodbye(SharedNetwork network, std::string peer_id, proto::SocketAddr addr,
                            std::chrono::nanoseconds limit = std::chrono::seconds(1));

/// One request on a fresh connection; the answer is every frame until the end of the stream, joined and
/// decoded (a read error ends the collection; what arrived is decoded).
rt::Task<Result<proto::Response>> exchange(SharedNetwork network, proto::SocketAddr addr,
                                           proto::Request request);

/// The Hello exchange: the peer's `HelloAck`, or "Unexpected response from peer {}: {}".
rt::Task<Result<proto::HelloAck>> exchange_hello(SharedNetwork network, proto::SocketAddr addr,
                                                 proto::Hello hello);

}  // namespace vessiq::peer::net
