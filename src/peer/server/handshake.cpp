#include "peer/server/handshake.hpp"

#include <algorithm>
#include <map>

#include "log/log.hpp"
#include "peer/library/state.hpp"

namespace vessiq::peer::server {

namespace {
constexpr std::string_view kTarget = "vessiq_peer::services::handshake";
}  // namespace

HandshakeCtx HandshakeCtx::from(const PeerCtx& ctx, EventSender tx) {
  return {ctx.peer_id,   ctx.local_peer_addr, ctx.local_library, ctx.peer_db,
          std::move(tx), ctx.network,         ctx.resyncs};
}

std::vector<std::string> supported_features() {
  return {"library-delta-v1", "library-snapshot-v1"};
}

rt::Task<Result<proto::SocketAddr>> local_listen_addr(Shared<std::optional<proto::SocketAddr>> slot) {
  auto addr = co_await slot->read();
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
    games.insert_or_assign(std::move(id), std::move(summary));
  }
  const auto digest = library::compute_library_digest(games);
  auto table = co_await peer_db->write();
  const auto upsert = table->upsert_peer(peer_id, listen_addr);
  auto* entry = table->find(peer_id);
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
              *expected_peer_id, ack.peer_id);
    auto table = co_await ctx.peer_db->write();
    table->remove_peer(*expected_peer_id);
  }
  const auto listen_addr = ack.listen_addr;
  const auto applied = co_await apply_peer_hello(ctx.peer_db, std::move(ack.peer_id), listen_addr,
                                                 std::move(ack.library), std::move(ack.features));
  co_await notify_peer_hello(ctx, listen_addr, applied.is_new);
  co_await emit_peer_game_list(ctx.peer_db, ctx.event_tx);
  co_return Result<void>{};
}

rt::Task<Result<proto::HelloAck>> accept_inbound_hello(const HandshakeCtx& ctx, proto::Hello hello,
                                                       std::optional<proto::SocketAddr> remote) {
  if (hello.peer_id == ctx.peer_id) {
    log::trace(kTarget, "Ignoring hello from self");
  } else if (hello.proto_ver != proto::kProtoVersion) {
    log::warn(kTarget, "Incompatible protocol from {}: {}", net::optional_addr_text(remote), hello.proto_ver);
  } else {
    auto listen_addr = hello.listen_addr;
    if (remote && (listen_addr.family != remote->family || listen_addr.ip != remote->ip)) {
      // A Hello may only place its sender at the address it speaks from.
      listen_addr = *remote;
      listen_addr.port = hello.listen_addr.port;
    }
    const auto applied = co_await apply_peer_hello(ctx.peer_db, std::move(hello.peer_id), listen_addr,
                                                   std::move(hello.library), std::move(hello.features));
    co_await notify_peer_hello(ctx, listen_addr, applied.is_new);
    co_await emit_peer_game_list(ctx.peer_db, ctx.event_tx);
  }
  VESSIQ_CO_TRY_ASSIGN(auto local, co_await build_local_hello(ctx));
  co_return proto::HelloAck{std::move(local.peer_id), local.proto_ver, local.listen_addr,
                            std::move(local.library), std::move(local.features)};
}

}  // namespace vessiq::peer::server
