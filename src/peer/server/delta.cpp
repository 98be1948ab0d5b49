/*
 * Keeps the stored library of a remote peer in step with the changes that the peer announces.
 * `handle_library_delta` decides under the table's write lock whether a delta can be applied; if
 * so it publishes the new game list, if not it asks for a resync, which repeats the handshake
 * until the stored revision has caught up. `ctx.resyncs` links the two paths: applied revisions
 * are announced to it and refused ones begin a resync, so a running resync takes account of both.
 */
#include "peer/server/delta.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include "json/debug_format.hpp"
#include "log/log.hpp"
#include "peer/library/state.hpp"
#include "quic/frame.hpp"
#include "rt/race.hpp"

namespace vessiq::peer::server {

namespace {

constexpr std::string_view kStreamTarget = "vessiq_peer::services::stream";

// A summary's weight is its texts plus a fixed part below the shortest encoding of its other fields
// (`["","",0,false,false,"",0,"Ready"]` is 34 bytes), so a library that one frame carries always fits.
constexpr std::size_t kSummaryOverhead = 32;

// In bytes: an id of 3, a name of 5 and no version weigh 3 + 5 + 0 + 32 = 40.
std::size_t summary_weight(const proto::GameSummary& summary) {
  const auto version = summary.ovk_version ? summary.ovk_version->size() : 0;
  return summary.id.size() + summary.name.size() + version + kSummaryOverhead;
}

// Each id the delta names, once.
std::vector<const std::string*> named_ids(const proto::LibraryDelta& delta) {
  // The pointers refer into `delta`, so the list is valid only while the delta is neither moved
  // nor changed.
  std::vector<const std::string*> ids;
  ids.reserve(delta.added.size() + delta.updated.size() + delta.removed.size());
  for (const auto* list : {&delta.added, &delta.updated}) {
    for (const auto& summary : *list)
      ids.push_back(&summary.id);
  }
  for (const auto& id : delta.removed)
    ids.push_back(&id);
  const auto less = [](const std::string* a, const std::string* b) { return *a < *b; };
  const auto same = [](const std::string* a, const std::string* b) { return *a == *b; };
  std::sort(ids.begin(), ids.end(), less);
  ids.erase(std::unique(ids.begin(), ids.end(), same), ids.end());
  return ids;
}

// With revision 7 stored, a delta from 7 to 8 chains; 6 to 8 and 8 to 9 start elsewhere, and 7 to
// 7 brings nothing newer. Without a snapshot there is no library to build on, whatever the
// revisions.
bool chains(const PeerEntry& entry, const proto::LibraryDelta& delta) {
  return entry.has_snapshot && delta.to_rev > entry.library_rev && delta.from_rev == entry.library_rev;
}

void apply(PeerEntry& entry, proto::LibraryDelta delta) {
  for (auto* list : {&delta.added, &delta.updated}) {
    for (auto& summary : *list) {
      auto id = summary.id;
      entry.games.insert_or_assign(std::move(id), std::move(summary));
    }
  }
  // Removals come last, so an id that is both brought and removed ends up gone.
  for (const auto& id : delta.removed)
    entry.games.erase(id);
  entry.library_rev = delta.to_rev;
  // The digest is computed afresh from the whole resulting library, so this must follow the
  // changes to `games`.
  entry.library_digest = library::compute_library_digest({entry.games.begin(), entry.games.end()});
  entry.last_seen = std::chrono::steady_clock::now();
}

// The peer's stored revision and address, when it is still in the table.
rt::Task<std::optional<std::pair<std::uint64_t, proto::SocketAddr>>> stored_state(
    const HandshakeCtx& ctx, const std::string& peer_id) {
  auto table = co_await ctx.peer_db->read();
  const auto* entry = table->find(peer_id);
  if (entry == nullptr)
    co_return std::nullopt;
  co_return std::pair(entry->library_rev, entry->addr);
}

rt::Task<void> resync_until_current(HandshakeCtx ctx, proto::SocketAddr addr, std::string peer_id,
                                    std::string operation) {
  for (;;) {
    // `ctx` is passed by copy because another round may need it. When the handshake finds and
    // records a peer with another id, it removes `peer_id` from the table, and the lookup below
    // then ends the loop.
    auto result = co_await perform_handshake(ctx, addr, peer_id);
    if (!result) {
      ctx.resyncs->end(peer_id);
      log::warn("vessiq_peer::services::handshake", "Failed to {} library from {}: {}", operation,
                addr.to_string(), result.error());
      co_return;
    }
    const auto stored = co_await stored_state(ctx, peer_id);
    if (!stored) {
      ctx.resyncs->end(peer_id);
      co_return;
    }
    if (!ctx.resyncs->again(peer_id, stored->first))
      co_return;
    // The handshake may have recorded a new listening address; the next round uses that one.
    addr = stored->second;
  }
}

}  // namespace

std::size_t library_weight_after(const std::unordered_map<std::string, proto::GameSummary>& games,
                                 const proto::LibraryDelta& delta) {
  // The stored summaries the delta leaves, plus every summary it brings (also one it brings twice, or brings
  // and removes: a delta our peers send never does that).
  std::size_t weight = 0;
  for (const auto& [id, summary] : games)
    weight += summary_weight(summary);
  // Each id is subtracted once, however often the delta names it, so the unsigned sum cannot drop
  // below zero. With stored weights 40 and 50, updating the first to 45 and removing the second
  // gives 90 - 90 + 45 = 45.
  for (const auto* id : named_ids(delta)) {
    if (const auto it = games.find(*id); it != games.end())
      weight -= summary_weight(it->second);
  }
  for (const auto* list : {&delta.added, &delta.updated}) {
    for (const auto& summary : *list)
      weight += summary_weight(summary);
  }
  return weight;
}

bool fits_in_a_snapshot(const std::unordered_map<std::string, proto::GameSummary>& games,
                        const proto::LibraryDelta& delta) {
  return library_weight_after(games, delta) <= quic::kMaxFrameLen;
}

rt::Task<void> handle_library_delta(HandshakeCtx ctx, std::string peer_id, proto::LibraryDelta delta,
                                    std::optional<proto::SocketAddr> remote) {
  const auto announced = delta.to_rev;
  std::optional<proto::SocketAddr> recorded;
  bool matched = false;
  {
    // The checks and the change share one write lock, so the stored revision cannot move between
    // them. The block ends the lock before the steps below, which use the table again.
    auto table = co_await ctx.peer_db->write();
    auto* entry = table->find(peer_id);
    if (entry == nullptr) {
      log::debug(kStreamTarget, "Ignoring library delta from unknown peer {}", json::bounded_text(peer_id));
      co_return;
    }
    matched = remote && table->peer_id_for_addr(*remote) == peer_id;
    const bool chained = matched && chains(*entry, delta);
    if (chained && fits_in_a_snapshot(entry->games, delta)) {
      apply(*entry, std::move(delta));
    } else {
      if (chained) {
        log::warn(kStreamTarget, "Library delta from peer {} would outgrow a snapshot; resyncing instead",
                  json::bounded_text(peer_id));
      }
      // Set only when the delta was not applied; the code after the block tells the two cases
      // apart by it.
      recorded = entry->addr;
    }
  }
  if (!recorded) {
    // A resync under way may bring an older snapshot than this revision: it then runs once more.
    ctx.resyncs->announce(peer_id, announced);
    co_await emit_peer_game_list(ctx.peer_db, ctx.event_tx);
    co_return;
  }
  if (!matched) {
    log::debug(kStreamTarget, "Library delta for peer {} sent from {}; resyncing from its address {}",
               json::bounded_text(peer_id), net::optional_addr_text(remote), recorded->to_string());
  }
  if (!ctx.resyncs->begin(peer_id, announced))
    co_return;  // one resync per peer at a time; it runs again when this revision is newer than its snapshot
  const auto executor = co_await asio::this_coro::executor;
  // Copied first because `ctx` is moved in the arguments of the spawn call.
  auto tracker = ctx.task_tracker;
  tracker.spawn(executor, resync_peer_library(std::move(ctx), *recorded, std::move(peer_id), "resync"));
}

rt::Task<void> resync_peer_library(HandshakeCtx ctx, proto::SocketAddr addr, std::string peer_id,
                                   std::string operation) {
  const auto shutdown = ctx.shutdown;
  co_await rt::race(shutdown.cancelled(),
                    resync_until_current(std::move(ctx), addr, std::move(peer_id), std::move(operation)));
}

}  // namespace vessiq::peer::server
