#pragma once
#include "peer/internal.hpp"

// The runtime's real parts: the QUIC server with its mDNS advertisement, Discovery, Liveness, the local
// monitor, the library load with recovery, the command loop and Goodbye.

#include <vector>

#include "peer/handlers/download.hpp"
#include "peer/net/network.hpp"
#include "peer/runtime.hpp"
#include "peer/services/advertise.hpp"
#include "peer/services/liveness.hpp"

namespace vessiq::peer::startup {

struct PartsOptions {
  /// The server's listen address: every IPv4 interface on a port the system chooses.
  proto::SocketAddr listen_addr = proto::SocketAddr::v4({0, 0, 0, 0}, 0);
  /// Announce and browse by mDNS; off, peers meet only by handshakes they are told to make.
  bool mdns = true;
  /// Peers to shake hands with, in order, once the own address is announced and before the usual discovery.
  std::vector<proto::SocketAddr> connect;
  services::AdvertiseSystem advertise;
  services::LivenessTiming liveness;
};

RuntimeParts make_runtime_parts(PartsOptions options = {});

/// The launcher's download over the peers' QUIC connections; the file list it is given carries the settled
/// sizes already. With `peer_db`, the table the peers were taken from, a peer that sends chunk bytes counts
/// as heard from there, and each pass of chunks goes to where it holds the peers then.
handlers::OrchestrateDownload quic_download(net::SharedNetwork network, SharedPeerDb peer_db = {});

}  // namespace vessiq::peer::startup
