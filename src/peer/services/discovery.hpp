#pragma once

// The Discovery component and the forwarding half of the mDNS browse worker, log
// target `vessiq_peer::services::discovery`. Each resolved service passes a self filter, a protocol filter
// and an identity filter, is entered in the peer table, and a new or moved peer gets a handshake task. The
// run keeps the advertised peers (until mDNS reports them removed) and asks those missing from the table
// again.
//
// The TXT `library_rev` and `library_digest` are taken only for a peer that was not yet in the table. TXT
// values are never refreshed, so storing them on every re-resolve would roll a known peer's revision back to
// the one it had when it started.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mdns/browse.hpp"
#include "peer/context.hpp"
#include "peer/events.hpp"
#include "proto/socket_addr.hpp"
#include "rt/channel.hpp"

namespace vessiq::peer::services {

inline constexpr std::uint32_t kExpectedProtoVersion = 4;

/// The browse worker: browses `service_type` and sends every resolved service into the channel until the
/// token is cancelled, the channel's receiver is gone or the browser closes. Blocking.
using BrowseWorker = std::function<Result<void>(std::string service_type, rt::CancellationToken shutdown,
                                                rt::Sender<mdns::DiscoveredService> records)>;
/// The Hello handshake with a discovered peer, expecting `expected_peer_id` in the HelloAck.
using PerformHandshake = std::function<rt::Task<Result<void>>(
    PeerCtx ctx, EventSender tx, proto::SocketAddr addr, std::string expected_peer_id)>;

struct DiscoveryParts {
  PerformHandshake perform_handshake;
  BrowseWorker browse_worker;  // empty: `mdns_browse_worker` with the library's default daemon
  std::chrono::milliseconds listen_addr_poll{25};
  /// How often the peers that are advertised but not in the table (Liveness removed them) are asked again.
  std::chrono::milliseconds rediscovery_interval{3000};
};

/// A peer that Discovery admitted from an advertisement.
struct AdvertisedPeer {
  std::string peer_id;
  proto::SocketAddr addr;
};

/// The browse worker over `mdns::run_browse_loop`.
Result<void> mdns_browse_worker(std::string service_type, rt::CancellationToken shutdown,
                                rt::Sender<mdns::DiscoveredService> records,
                                const mdns::DaemonOptions& options = {});

/// Decimal digits with an optional single leading "+"; none when empty, signed otherwise, or out of range.
std::optional<std::uint64_t> parse_txt_decimal(std::string_view text, std::uint64_t max);

/// One run of the component (the supervisor restarts it).
rt::Task<Result<void>> run_discovery(PeerCtx ctx, EventSender tx, DiscoveryParts parts);

/// Handles one record; starts the handshake task through the task tracker. The peer it admitted, if any.
rt::Task<std::optional<AdvertisedPeer>> handle_discovered_service(const PeerCtx& ctx, const EventSender& tx,
                                                                  const DiscoveryParts& parts,
                                                                  mdns::DiscoveredService record);

/// Peers advertised by mDNS, by instance name, as the run last admitted them.
using Advertisements = std::map<std::string, AdvertisedPeer>;
/// Starts a handshake with every advertised peer that is not in the table and not being asked already; the
/// handshake records the peer again when it answers. Records are not refreshed while a peer stays advertised,
/// so this is how a peer that Liveness removed during an outage is found again.
rt::Task<void> rediscover_absent_peers(const PeerCtx& ctx, const EventSender& tx, const DiscoveryParts& parts,
                                       const Advertisements& advertised, std::shared_ptr<PeerIdSet> asking);

/// The body of a handshake task: WARN "Failed to negotiate protocol with peer {}: {}" on failure.
rt::Task<void> connect_discovered_peer(std::string peer_id, proto::SocketAddr addr, PeerCtx ctx,
                                       EventSender tx, PerformHandshake perform_handshake);

}  // namespace vessiq::peer::services
