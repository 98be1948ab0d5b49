#pragma once
#include "peer/internal.hpp"

// The Discovery component and the forwarding half of the mDNS browse worker, log
// target `vessiq_peer::services::discovery`. Each resolved service passes a self filter, a protocol filter
// and an identity filter, is entered in the peer table, and a new or moved peer gets a handshake task. The
// run keeps the advertised peers (until mDNS reports them removed) and asks those missing from the table
// again.
//
// At most one handshake with a peer runs at a time. Of two peers that discover each other at once, the one
// with the greater id waits a moment and skips its handshake when the other's Hello has arrived meanwhile:
// one exchange carries both libraries. An advertised peer that is absent from the table, or whose handshake
// failed, is asked again after a wait that grows with each failure (see `HandshakeSchedule`); a peer that
// Liveness removed is asked again at its last address every few seconds for a while, whether or not mDNS
// still reports it; reported at another address while asked, it is asked there as soon as that ask failed.
//
// The TXT `library_rev` and `library_digest` are taken only for a peer that was not yet in the table. TXT
// values are never refreshed, so storing them on every re-resolve would roll a known peer's revision back to
// the one it had when it started.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>

#include "mdns/browse.hpp"
#include "peer/context.hpp"
#include "peer/events.hpp"
#include "proto/socket_addr.hpp"
#include "rt/channel.hpp"
#include "rt/time.hpp"

namespace vessiq::peer::services {

/// The browse worker: browses `service_type` and sends every resolved service into the channel until the
/// token is cancelled, the channel's receiver is gone or the browser closes. Blocking.
using BrowseWorker = std::function<Result<void>(std::string service_type, rt::CancellationToken shutdown,
                                                rt::Sender<mdns::DiscoveredService> records)>;
/// The Hello handshake with a discovered peer, expecting `expected_peer_id` in the HelloAck.
using PerformHandshake = std::function<rt::Task<Result<void>>(
    PeerCtx ctx, EventSender tx, proto::SocketAddr addr, std::string expected_peer_id)>;

/// The handshakes Discovery runs: at most one per peer at a time, and after a failed one a wait before the
/// peer is asked again: the base interval, doubled per further failure up to the cap, each stretched by up
/// to a quarter at random so that peers who lost each other at the same moment do not ask in step.
class HandshakeSchedule {
 public:
  HandshakeSchedule(std::chrono::milliseconds base, std::chrono::milliseconds cap,
                    std::uint64_t seed = std::random_device{}());
  /// Marks a handshake with the peer as running; false when one runs already.
  bool begin(const std::string& peer_id);
  /// Ends the running handshake: an answer forgets the peer's failures, a failure sets its next ask.
  void end(const std::string& peer_id, bool answered, rt::Clock::time_point now);
  /// No handshake with the peer runs, and the wait after its last failure (if any) has passed.
  bool due(const std::string& peer_id, rt::Clock::time_point now) const;
  /// Whether the last handshake with the peer failed.
  bool failed(const std::string& peer_id) const;
  /// Forgets the peer's failures (its advertisement was removed).
  void forget(const std::string& peer_id);
  /// The wait after `failures` (at least 1) failed asks, `jitter` in [0, 1].
  static std::chrono::milliseconds wait_after(unsigned failures, double jitter,
                                              std::chrono::milliseconds base, std::chrono::milliseconds cap);

 private:
  struct Backoff {
    unsigned failures = 0;
    rt::Clock::time_point next{};
  };
  std::chrono::milliseconds base_;
  std::chrono::milliseconds cap_;
  mutable std::mutex mutex_;
  std::minstd_rand random_;
  std::set<std::string> running_;
  std::map<std::string, Backoff> backoff_;
};

struct DiscoveryParts {
  PerformHandshake perform_handshake;
  BrowseWorker browse_worker;  // empty: `mdns_browse_worker` with the library's default daemon
  std::chrono::milliseconds listen_addr_poll{25};
  /// How often the peers that are advertised but not in the table (Liveness removed them) are asked again.
  std::chrono::milliseconds rediscovery_interval{3000};
  /// The longest wait between two asks of a peer that does not answer.
  std::chrono::milliseconds rediscovery_max_interval{30000};
  /// How long a peer that Liveness removed is asked again at its last address at every rediscovery pass;
  /// after that it is asked with the waits of a peer that does not answer, until `lost_peer_memory` has
  /// passed.
  std::chrono::milliseconds lost_peer_window{std::chrono::minutes(5)};
  std::chrono::milliseconds lost_peer_memory{std::chrono::hours(1)};
  /// How long the peer with the greater id waits for the other's Hello before its own handshake, from the
  /// peer's discovery; zero: no wait.
  std::chrono::milliseconds crossing_wait{1000};
  /// For a peer discovered in the run's first moments the wait lasts at least this long from `run_started`:
  /// our own record reaches the others about a second after the run starts, and their Hellos follow it.
  std::chrono::milliseconds announce_wait{1500};
  /// When the run began browsing, which is when the advertisement of our address begins; `run_discovery`
  /// sets it.
  rt::Clock::time_point run_started{};
  /// Shared by the run's handshake tasks; `run_discovery` makes it when empty. Empty: no bookkeeping.
  std::shared_ptr<HandshakeSchedule> schedule;
};

/// When the peer with the greater id, having discovered the other at `discovered`, makes its own handshake
/// unless the other's Hello has arrived: `crossing_wait` after the discovery, and not before `announce_wait`
/// after the run's start. A restarted peer is held by the others under its old record, so only its own
/// Hello tells them its new address: the wait must not outlast the time their Hello would need.
rt::Clock::time_point crossing_deadline(const DiscoveryParts& parts, rt::Clock::time_point discovered);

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
/// Starts a handshake with every peer that the table remembers as lost (removed by Liveness; asked at its
/// last address at every pass within `lost_peer_window`, then when the schedule finds it due) and with every
/// advertised peer that is not in the table (or whose last handshake failed) and that the schedule finds due;
/// the handshake records the peer again when it answers. mDNS reports nothing new while a peer stays
/// advertised, and may have dropped its record during the outage (queries it could not answer), so this is
/// how a peer removed during an outage is found again. A lost peer is forgotten after `lost_peer_memory`.
/// `parts.schedule` must be set.
rt::Task<void> rediscover_absent_peers(const PeerCtx& ctx, const EventSender& tx, const DiscoveryParts& parts,
                                       const Advertisements& advertised);

/// The body of a handshake task: WARN "Failed to negotiate protocol with peer {}: {}" on failure. Whether
/// the peer answered.
rt::Task<bool> connect_discovered_peer(std::string peer_id, proto::SocketAddr addr, PeerCtx ctx,
                                       EventSender tx, PerformHandshake perform_handshake);

}  // namespace vessiq::peer::services
