#pragma once
#include "peer/internal.hpp"

// The Liveness component and the peer ping, log target
// `vessiq_peer::services::liveness`. Every sweep pings peers silent for the idle threshold or longer and
// removes peers silent for longer than the stale timeout. Intervals, the clock and the network exchange of a
// ping are parameters, so tests run in milliseconds with a fake clock.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "peer/context.hpp"
#include "peer/events.hpp"
#include "proto/socket_addr.hpp"
#include "rt/time.hpp"

namespace vessiq::peer::services {

struct LivenessTiming {
  rt::Duration interval = std::chrono::seconds(20);
  rt::Duration idle_threshold = std::chrono::seconds(30);
  rt::Duration stale_timeout = std::chrono::seconds(90);
};

/// The exchange of one ping (`ping_peer`): an error when no connection could be made, true on
/// Pong, false otherwise. The QUIC exchange is supplied by the peer connections.
using PingExchange = std::function<rt::Task<Result<bool>>(proto::SocketAddr addr)>;
/// The monotonic clock, read once per peer as it is examined.
using NowFn = std::function<rt::Clock::time_point()>;

struct LivenessParts {
  PingExchange ping;
  LivenessTiming timing;
  NowFn now = [] { return rt::Clock::now(); };
  /// Peers whose ping runs: a sweep starts none for them (a slow ping never piles up behind itself).
  std::shared_ptr<PeerIdSet> pinging = std::make_shared<PeerIdSet>();
};

/// How long a peer has been silent: `now - last_seen`, 0 when `last_seen` is later.
rt::Duration silence(rt::Clock::time_point now, rt::Clock::time_point last_seen);

/// The component body: sweeps at a fixed rate (the first at once) until the shutdown token is cancelled.
rt::Task<Result<void>> run_liveness(PeerCtx ctx, EventSender tx, LivenessParts parts);

/// The ping pass: starts a tracked ping task for every peer silent for `idle_threshold` or longer whose ping
/// is not running already.
rt::Task<void> ping_idle_peers(const PeerCtx& ctx, const EventSender& tx, const LivenessParts& parts);
/// The stale pass: removes every peer silent for longer than `stale_timeout`; after any removal sends the
/// game list and fails downloads without peers, once.
rt::Task<void> remove_stale_peers(const PeerCtx& ctx, const EventSender& tx, const LivenessParts& parts);

/// One ping of one peer: refreshes `last_seen` on Pong, else removes the peer, unless the peer was heard
/// from (a Hello, a delta) while the ping ran; ends quietly at the token.
rt::Task<void> ping_peer_task(std::string peer_id, proto::SocketAddr addr, rt::CancellationToken shutdown,
                              SharedPeerDb peer_db, SharedOperations operations, EventSender tx,
                              PingExchange ping, NowFn now);

}  // namespace vessiq::peer::services
