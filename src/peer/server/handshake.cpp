/*
 * Exchanges identities and library snapshots with other peers, in both directions, and records the
 * results in the peer table. An outgoing handshake sends the local Hello and stores the ack; an
 * inbound Hello is answered with the same local data as an ack. Both directions store through
 * `apply_peer_hello` and then emit the events for a new peer and for the game list. An inbound
 * Hello for a peer known at another IP is held back until a tracked task has asked the known
 * address who is there.
 */
#include "peer/server/handshake.hpp"

#include <algorithm>
#include <map>

#include "json/debug_format.hpp"
#include "log/log.hpp"
#include "peer/library/state.hpp"
#include "rt/race.hpp"

namespace vessiq::peer::server {

namespace {
constexpr std::string_view kTarget = "vessiq_peer::services::handshake";
}  // namespace

HandshakeCtx HandshakeCtx::from(const PeerCtx& ctx, EventSender tx) {
  return {ctx.peer_id, ctx.local_peer_addr, ctx.local_library, ctx.peer_db,  std::move(tx),
          ctx.network, ctx.resyncs,         ctx.hello_checks,  ctx.shutdown, ctx.task_tracker};
}

std::vector<std::string> supported_features() {
  return {"library-delta-v1", "library-snapshot-v1"};
}

rt::Task<Result<proto::SocketAddr>> local_listen_addr(Shared<std::optional<proto::SocketAddr>> slot) {
  auto addr = co_await slot->read();
  // An unset address is an error at once, not a wait, so until it is set neither a Hello nor an
  // ack can be built.
  if (!*addr)
    co_return fail("local peer listener address is not ready");
  co_return **addr;
}

rt::Task<Result<proto::Hello>> build_local_hello(const HandshakeCtx& ctx) {
  auto library = co_await ctx.local_library->read();
  VESSIQ_CO_TRY_ASSIGN(auto listen_addr, co_await local_listen_addr(ctx.local_peer_addr));
  proto::Hello hello;
  hello.peer_id = ctx.peer_id;
  hello.proto_ver = proto::kProtoVersion;
  hello.listen_addr = listen_addr;
  hello.library = library::library_snapshot(*library);
  hello.features = supported_features();
  co_return hello;
}

rt::Task<HelloApplied> apply_peer_hello(SharedPeerDb peer_db, std::string peer_id,
                                        proto::SocketAddr listen_addr, proto::LibrarySnapshot library,
                                        std::vector<std::string> features) {
  std::map<std::string, proto::GameSummary> games;
  for (auto& summary : library.games) {
    auto id = summary.id;
    // If a snapshot lists an id twice, the later summary wins.
    games.insert_or_assign(std::move(id), std::move(summary));
  }
  // Computed from the games received, and before the write lock is taken, so that the table is
  // locked only for the update itself.
  const auto digest = library::compute_library_digest(games);
  auto table = co_await peer_db->write();
  const auto upsert = table->upsert_peer(peer_id, listen_addr);
  // The peer was entered just above under the same lock, so the lookup finds it.
  auto* entry = table->find(peer_id);
  // The whole library is replaced and revisions are not compared, so a snapshot older than the
  // stored library also wins. `handle_library_delta` announces the revisions it applies so that a
  // running resync repeats in that case.
  entry->games = {games.begin(), games.end()};
  entry->library_rev = library.library_rev;
  entry->library_digest = digest;
  entry->features = std::move(features);
  entry->has_snapshot = true;
  entry->last_seen = std::chrono::steady_clock::now();
  co_return HelloApplied{upsert.is_new, upsert.addr_changed};
}

rt::Task<void> notify_peer_hello(const HandshakeCtx& ctx, proto::SocketAddr listen_addr, bool is_new) {
  if (is_new)
    co_await emit_peer_discovered(ctx.event_tx, ctx.peer_db, listen_addr);
}

rt::Task<Result<void>> perform_handshake(HandshakeCtx ctx, proto::SocketAddr addr,
                                         std::optional<std::string> expected_peer_id) {
  VESSIQ_CO_TRY_ASSIGN(auto hello, co_await build_local_hello(ctx));
  VESSIQ_CO_TRY_ASSIGN(auto ack, co_await net::exchange_hello(ctx.network, addr, std::move(hello)));
  // Another protocol version, like an ack from this peer itself, leaves the table alone and counts
  // as success, so the caller sees no error.
  if (ack.proto_ver != proto::kProtoVersion) {
    log::warn(kTarget, "Peer {} uses incompatible protocol {} (expected {})", addr.to_string(), ack.proto_ver,
              proto::kProtoVersion);
    co_return Result<void>{};
  }
  if (ack.peer_id == ctx.peer_id) {
    log::trace(kTarget, "Ignoring handshake with self for {}", addr.to_string());
    co_return Result<void>{};
  }
  if (expected_peer_id && *expected_peer_id != ack.peer_id) {
    log::warn(kTarget, "Peer {} id mismatch: mDNS advertised {}, hello ack returned {}", addr.to_string(),
              json::bounded_text(*expected_peer_id), json::bounded_text(ack.peer_id));
    // The expected peer did not answer here, so its entry goes, without being remembered as lost;
    // the peer that did answer is entered below under its own id. The guard must end with this
    // block, since `apply_peer_hello` takes the write lock itself.
    auto table = co_await ctx.peer_db->write();
    table->remove_peer(*expected_peer_id);
  }
  // The address that the peer reports is recorded, not the one that was dialled.
  const auto listen_addr = ack.listen_addr;
  const auto applied = co_await apply_peer_hello(ctx.peer_db, std::move(ack.peer_id), listen_addr,
                                                 std::move(ack.library), std::move(ack.features));
  co_await notify_peer_hello(ctx, listen_addr, applied.is_new);
  co_await emit_peer_game_list(ctx.peer_db, ctx.event_tx);
  co_return Result<void>{};
}

rt::Task<bool> answers_as(const HandshakeCtx& ctx, proto::SocketAddr addr, std::string peer_id) {
  // If no local Hello can be built, the question cannot be asked and the answer is yes, which
  // keeps the recorded address. A failed exchange or another id means no.
  auto hello = co_await build_local_hello(ctx);
  if (!hello)
    co_return true;
  auto ack = co_await net::exchange_hello(ctx.network, addr, std::move(*hello));
  co_return ack && ack->peer_id == peer_id;
}

namespace {

rt::Task<void> record_inbound_hello(const HandshakeCtx& ctx, proto::Hello hello,
                                    proto::SocketAddr listen_addr) {
  const auto applied = co_await apply_peer_hello(ctx.peer_db, std::move(hello.peer_id), listen_addr,
                                                 std::move(hello.library), std::move(hello.features));
  co_await notify_peer_hello(ctx, listen_addr, applied.is_new);
  co_await emit_peer_game_list(ctx.peer_db, ctx.event_tx);
}

// The address at which the table holds `peer_id`, when that is on another IP than `remote`.
rt::Task<std::optional<proto::SocketAddr>> recorded_elsewhere(const HandshakeCtx& ctx,
                                                              const std::string& peer_id,
                                                              const proto::SocketAddr& remote) {
  auto table = co_await ctx.peer_db->read();
  const auto* entry = table->find(peer_id);
  // Ports are left out: the same IP with port 4000 recorded and port 5000 now needs no check. An
  // unknown peer has no address to compare.
  if (entry == nullptr || (entry->addr.family == remote.family && entry->addr.ip == remote.ip))
    co_return std::nullopt;
  co_return entry->addr;
}

// Records a Hello that claims a peer known at `recorded`, once that address no longer answers as the peer.
rt::Task<void> check_claimed_hello(HandshakeCtx ctx, proto::Hello hello, proto::SocketAddr listen_addr,
                                   proto::SocketAddr recorded) {
  const auto peer_id = hello.peer_id;
  const bool still_there = co_await answers_as(ctx, recorded, peer_id);
  if (still_there) {
    log::warn(kTarget, "Ignoring hello for peer {} from {}: the peer still answers at {}",
              json::bounded_text(peer_id), listen_addr.to_string(), recorded.to_string());
  } else {
    log::info(kTarget, "Peer {} no longer answers at {}; recording it at {}", json::bounded_text(peer_id),
              recorded.to_string(), listen_addr.to_string());
    co_await record_inbound_hello(ctx, std::move(hello), listen_addr);
  }
  // Releases the id in both outcomes, after any recording; until then, further Hellos for it that
  // need this check are not recorded.
  ctx.hello_checks->erase(peer_id);
}

rt::Task<void> check_claimed_hello_task(HandshakeCtx ctx, proto::Hello hello, proto::SocketAddr listen_addr,
                                        proto::SocketAddr recorded) {
  const auto shutdown = ctx.shutdown;
  co_await rt::race(shutdown.cancelled(),
                    check_claimed_hello(std::move(ctx), std::move(hello), listen_addr, recorded));
}

}  // namespace

rt::Task<Result<proto::HelloAck>> accept_inbound_hello(const HandshakeCtx& ctx, proto::Hello hello,
                                                       std::optional<proto::SocketAddr> remote) {
  if (hello.peer_id == ctx.peer_id) {
    log::trace(kTarget, "Ignoring hello from self");
  } else if (hello.proto_ver != proto::kProtoVersion) {
    log::warn(kTarget, "Incompatible protocol from {}: {}", net::optional_addr_text(remote), hello.proto_ver);
  } else {
    auto listen_addr = hello.listen_addr;
    std::optional<proto::SocketAddr> recorded;
    if (remote) {
      if (listen_addr.family != remote->family || listen_addr.ip != remote->ip) {
        // A Hello may only place its sender at the address it speaks from.
        listen_addr = *remote;
        // The port comes from the Hello, since the remote port belongs to the sending side of this
        // connection and need not be the listening one: remote port 50123 and announced port 4000
        // give the remote IP with port 4000.
        listen_addr.port = hello.listen_addr.port;
      }
      recorded = co_await recorded_elsewhere(ctx, hello.peer_id, *remote);
    }
    if (!recorded) {
      co_await record_inbound_hello(ctx, std::move(hello), listen_addr);
    } else if (ctx.hello_checks->insert(hello.peer_id)) {
      // Asking the recorded address takes a network exchange, so it runs as a tracked task and the
      // ack does not wait for it.
      const auto executor = co_await asio::this_coro::executor;
      ctx.task_tracker.spawn(executor,
                             check_claimed_hello_task(ctx, std::move(hello), listen_addr, *recorded));
    }
  }
  // Reached on each path, also for a Hello that was ignored, so an ack is returned unless the
  // local Hello cannot be built.
  VESSIQ_CO_TRY_ASSIGN(auto local, co_await build_local_hello(ctx));
  co_return proto::HelloAck{std::move(local.peer_id), local.proto_ver, local.listen_addr,
                            std::move(local.library), std::move(local.features)};
}

}  // namespace vessiq::peer::server
