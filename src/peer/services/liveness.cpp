/*
 * Sweeps the peer table at a fixed rate until shutdown, pinging peers that have gone quiet and
 * dropping those silent for too long. Pings run as separate tracked tasks, so a slow one does not
 * hold up the sweep; the shared `pinging` set marks which peers have one in flight. A failed ping
 * and the stale pass can both reach the same peer, and `remove_peer` returns true only to the one
 * that found it in the table, so the other sends nothing.
 */
#include "peer/services/liveness.hpp"

#include <tuple>
#include <vector>

#include "log/log.hpp"
#include "peer/services/removal.hpp"
#include "rt/race.hpp"

namespace vessiq::peer::services {

namespace {
constexpr std::string_view kTarget = "vessiq_peer::services::liveness";

long long whole_seconds(rt::Duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Takes its parameters by value because the task can outlive the sweep that spawned it.
rt::Task<void> ping_once(std::string peer_id, proto::SocketAddr addr, PeerCtx ctx, EventSender tx,
                         LivenessParts parts) {
  co_await ping_peer_task(peer_id, addr, ctx.shutdown, ctx.peer_db, ctx.operations, std::move(tx), parts.ping,
                          parts.now);
  // Clears the mark set by `ping_idle_peers`; left in place, it would keep later sweeps from
  // pinging this peer. This is why `peer_id` was copied, not moved, into the ping.
  parts.pinging->erase(peer_id);
}

// Whether the peer was heard from after `since` (its entry was refreshed while its ping ran).
rt::Task<bool> heard_since(const SharedPeerDb& peer_db, const std::string& peer_id,
                           rt::Clock::time_point since) {
  auto db = co_await peer_db->read();
  const auto* entry = db->find(peer_id);
  co_return entry != nullptr && entry->last_seen > since;
}
}  // namespace

rt::Duration silence(rt::Clock::time_point now, rt::Clock::time_point last_seen) {
  return now > last_seen ? now - last_seen : rt::Duration::zero();
}

rt::Task<void> ping_idle_peers(const PeerCtx& ctx, const EventSender& tx, const LivenessParts& parts) {
  // Copied out so that the read lock is released before any ping is started.
  std::vector<std::tuple<std::string, proto::SocketAddr, rt::Clock::time_point>> peers;
  {
    auto db = co_await ctx.peer_db->read();
    peers.reserve(db->size());
    for (const auto& [id, entry] : db->peers())
      peers.emplace_back(id, entry.addr, entry.last_seen);
  }
  const auto executor = co_await asio::this_coro::executor;
  for (auto& [id, addr, last_seen] : peers) {
    // The idle test comes first, so that a peer is marked only when a ping follows. With the
    // default threshold, exactly 30 s of silence is enough.
    if (silence(parts.now(), last_seen) < parts.timing.idle_threshold || !parts.pinging->insert(id))
      continue;
    ctx.task_tracker.spawn(executor, ping_once(id, addr, ctx, tx, parts));
  }
}

rt::Task<void> remove_stale_peers(const PeerCtx& ctx, const EventSender& tx, const LivenessParts& parts) {
  // Ids are collected first because `remove_peer` takes the write lock on the table being read
  // here.
  std::vector<std::string> stale;
  {
    auto db = co_await ctx.peer_db->read();
    for (const auto& [id, entry] : db->peers()) {
      if (silence(parts.now(), entry.last_seen) > parts.timing.stale_timeout)
        stale.push_back(id);
    }
  }
  bool removed_any = false;
  for (auto& id : stale) {
    // False when a failed ping has already removed the peer; that path sends its own follow-ups.
    const bool removed = co_await remove_peer(ctx.peer_db, tx, std::move(id), std::string(kRemovedStalePeer));
    removed_any = removed_any || removed;
  }
  if (!removed_any)
    co_return;
  co_await emit_peer_game_list(ctx.peer_db, tx);
  co_await fail_downloads_without_peers(ctx.peer_db, ctx.operations, tx);
}

rt::Task<Result<void>> run_liveness(PeerCtx ctx, EventSender tx, LivenessParts parts) {
  log::info(kTarget, "Starting ping service ({}s interval, {}s idle threshold, {}s timeout)",
            whole_seconds(parts.timing.interval), whole_seconds(parts.timing.idle_threshold),
            whole_seconds(parts.timing.stale_timeout));
  rt::Interval ticks(parts.timing.interval);
  for (;;) {
    auto next = co_await rt::race(ctx.shutdown.cancelled(), ticks.tick());
    if (next.index() == 0)
      co_return Result<void>{};
    // A peer silent for 95 s under the default timing can get a ping here and be removed just
    // below. Its ping then finds no entry, so neither a Pong nor a failure has any further effect.
    co_await ping_idle_peers(ctx, tx, parts);
    co_await remove_stale_peers(ctx, tx, parts);
  }
}

rt::Task<void> ping_peer_task(std::string peer_id, proto::SocketAddr addr, rt::CancellationToken shutdown,
                              SharedPeerDb peer_db, SharedOperations operations, EventSender tx,
                              PingExchange ping, NowFn now) {
  if (shutdown.is_cancelled())
    co_return;
  const auto started = now();
  auto outcome = co_await rt::race(shutdown.cancelled(), ping(addr));
  if (outcome.index() == 0)
    co_return;  // the exchange is abandoned; nothing logged, nothing removed
  auto& result = std::get<1>(outcome);
  if (result && *result) {
    auto db = co_await peer_db->write();
    // The entry may have gone while the ping ran; a late Pong does not bring it back.
    if (auto* entry = db->find(peer_id))
      entry->last_seen = now();
    co_return;
  }
  // For a ping started at 100 s that fails at 105 s, an entry refreshed at 103 s keeps the peer,
  // while one last refreshed at 70 s does not.
  const bool heard = co_await heard_since(peer_db, peer_id, started);
  if (heard) {
    log::debug(kTarget, "Peer {} was heard from while its ping failed; keeping it", addr.to_string());
    co_return;
  }
  std::string reason;
  if (result) {
    log::warn(kTarget, "Peer {} failed ping check", addr.to_string());
    reason = kRemovedStalePeer;
  } else {
    log::error(kTarget, "Failed to ping peer {}: {}", addr.to_string(), result.error().chain());
    reason = kRemovedPeerDueToPingError;
  }
  co_await handle_ping_failure(std::move(peer_id), std::move(peer_db), std::move(operations), std::move(tx),
                               std::move(reason));
}

}  // namespace vessiq::peer::services
