#include "peer/server/delta.hpp"

#include <map>

#include "log/log.hpp"
#include "peer/library/state.hpp"

namespace vessiq::peer::server {

namespace {

constexpr std::string_view kStreamTarget = "vessiq_peer::services::stream";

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
  for (const auto& id : delta.removed)
    entry.games.erase(id);
  entry.library_rev = delta.to_rev;
  entry.library_digest = library::compute_library_digest({entry.games.begin(), entry.games.end()});
  entry.last_seen = std::chrono::steady_clock::now();
}

// Whether the connection's remote address belongs to `peer_id` in the table.
bool speaks_for(const PeerDb& table, const std::optional<proto::SocketAddr>& remote,
                const std::string& peer_id) {
  return remote && table.peer_id_for_addr(*remote) == peer_id;
}

}  // namespace

rt::Task<void> handle_library_delta(HandshakeCtx ctx, std::string peer_id, proto::LibraryDelta delta,
                                    std::optional<proto::SocketAddr> remote) {
  std::optional<proto::SocketAddr> resync_addr;
  {
    auto table = co_await ctx.peer_db->write();
    auto* entry = table->find(peer_id);
    if (entry == nullptr) {
      log::debug(kStreamTarget, "Ignoring library delta from unknown peer {}", peer_id);
      co_return;
    }
    if (!speaks_for(*table, remote, peer_id)) {
      log::warn(kStreamTarget, "Ignoring library delta for peer {} sent from {}", peer_id,
                net::optional_addr_text(remote));
      co_return;
    }
    if (!chains(*entry, delta)) {
      resync_addr = entry->addr;
    } else {
      apply(*entry, std::move(delta));
    }
  }
  if (!resync_addr) {
    co_await emit_peer_game_list(ctx.peer_db, ctx.event_tx);
    co_return;
  }
  if (!ctx.resyncs->insert(peer_id))
    co_return;  // one resync per peer at a time
  auto executor = co_await asio::this_coro::executor;
  rt::spawn(executor, resync_peer_library(std::move(ctx), *resync_addr, std::move(peer_id), "resync"));
}

rt::Task<void> resync_peer_library(HandshakeCtx ctx, proto::SocketAddr addr, std::string peer_id,
                                   std::string operation) {
  auto resyncs = ctx.resyncs;
  auto result = co_await perform_handshake(std::move(ctx), addr, peer_id);
  resyncs->erase(peer_id);
  if (!result) {
    log::warn("vessiq_peer::services::handshake", "Failed to {} library from {}: {}", operation,
              addr.to_string(), result.error());
  }
}

}  // namespace vessiq::peer::server
