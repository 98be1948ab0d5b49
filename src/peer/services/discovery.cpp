#include "peer/services/discovery.hpp"

#include <limits>

#include "log/log.hpp"
#include "mdns/service.hpp"
#include "peer/services/interfaces.hpp"
#include "rt/race.hpp"
#include "rt/time.hpp"

namespace vessiq::peer::services {

namespace {

constexpr std::string_view kTarget = "vessiq_peer::services::discovery";

// The end of the browse worker, as the run sees it.
struct WorkerOutcome {
  std::optional<Result<void>> returned;  // empty: the worker did not complete normally
  std::string join_error;
};

std::string optional_text(const std::optional<std::uint64_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

}  // namespace

std::optional<std::uint64_t> parse_txt_decimal(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+')
    text.remove_prefix(1);
  if (text.empty())
    return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9')
      return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10)
      return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

Result<void> mdns_browse_worker(std::string service_type, rt::CancellationToken shutdown,
                                rt::Sender<mdns::DiscoveredService> records,
                                const mdns::DaemonOptions& options) {
  auto end = mdns::run_browse_loop(
      service_type, shutdown,
      [&](mdns::DiscoveredService service) {
        if (!records.send(std::move(service))) {
          log::debug(kTarget, "Peer discovery consumer dropped; stopping worker");
          return mdns::Forward::Stop;
        }
        return mdns::Forward::GoOn;
      },
      options);
  if (!end)
    return fail(std::move(end).error());
  if (*end == mdns::BrowseEnd::BrowserClosed)
    log::warn(kTarget, "mDNS browser closed; stopping peer discovery worker");
  return {};
}

rt::Task<void> connect_discovered_peer(std::string peer_id, proto::SocketAddr addr, PeerCtx ctx,
                                       EventSender tx, PerformHandshake perform_handshake) {
  const auto shutdown = ctx.shutdown;
  auto result = co_await rt::race(shutdown.cancelled(),
                                  perform_handshake(std::move(ctx), std::move(tx), addr, std::move(peer_id)));
  if (result.index() == 1 && !std::get<1>(result))
    log::warn(kTarget, "Failed to negotiate protocol with peer {}: {}", addr.to_string(),
              std::get<1>(result).error().chain());
}

rt::Task<std::optional<AdvertisedPeer>> handle_discovered_service(const PeerCtx& ctx, const EventSender& tx,
                                                                  const DiscoveryParts& parts,
                                                                  mdns::DiscoveredService record) {
  const proto::SocketAddr addr = to_socket_addr(record.ip, record.port);
  const auto& props = record.properties;
  std::optional<std::string> peer_id;
  if (auto it = props.find("peer_id"); it != props.end())
    peer_id = it->second;
  auto number = [&](const char* key, std::uint64_t max) -> std::optional<std::uint64_t> {
    const auto it = props.find(key);
    return it == props.end() ? std::nullopt : parse_txt_decimal(it->second, max);
  };
  const auto proto_ver = number("proto_ver", std::numeric_limits<std::uint32_t>::max());
  const std::uint64_t library_rev =
      number("library_rev", std::numeric_limits<std::uint64_t>::max()).value_or(0);
  const std::uint64_t library_digest =
      number("library_digest", std::numeric_limits<std::uint64_t>::max()).value_or(0);

  bool is_self = peer_id && *peer_id == ctx.peer_id;
  {
    auto slot = co_await ctx.local_peer_addr->read();
    is_self = is_self || (slot->has_value() && **slot == addr);
  }
  if (is_self) {
    log::trace(kTarget, "Ignoring self advertisement at {}", addr.to_string());
    co_return std::nullopt;
  }
  if (proto_ver != kExpectedProtoVersion) {
    log::debug(kTarget, "Ignoring peer at {} with protocol {}; expected {}", addr.to_string(),
               optional_text(proto_ver), kExpectedProtoVersion);
    co_return std::nullopt;
  }
  if (!peer_id) {
    log::debug(kTarget, "Ignoring current-protocol peer at {} without a peer_id TXT record",
               addr.to_string());
    co_return std::nullopt;
  }
  PeerDb::Upsert upsert{};
  {
    auto db = co_await ctx.peer_db->write();
    upsert = db->upsert_peer(*peer_id, addr);
    // Only a peer new to the table takes the advertised summary (see the file comment).
    if (upsert.is_new && (library_rev != 0 || library_digest != 0)) {
      if (auto* entry = db->find(*peer_id)) {
        entry->library_rev = library_rev;
        entry->library_digest = library_digest;
        entry->last_seen = rt::Clock::now();
      }
    }
  }
  if (upsert.is_new) {
    log::info(kTarget, "Discovered peer at: {}", addr.to_string());
    co_await emit_peer_discovered(tx, ctx.peer_db, addr);
  }
  if (upsert.is_new || upsert.addr_changed) {
    const auto executor = co_await asio::this_coro::executor;
    ctx.task_tracker.spawn(executor,
                           connect_discovered_peer(*peer_id, addr, ctx, tx, parts.perform_handshake));
  }
  co_return AdvertisedPeer{*peer_id, addr};
}

namespace {

rt::Task<void> rediscover_peer(AdvertisedPeer peer, PeerCtx ctx, EventSender tx,
                               PerformHandshake perform_handshake, std::shared_ptr<PeerIdSet> asking) {
  const auto shutdown = ctx.shutdown;
  const auto table = ctx.peer_db;
  auto result = co_await rt::race(shutdown.cancelled(),
                                  perform_handshake(std::move(ctx), std::move(tx), peer.addr, peer.peer_id));
  asking->erase(peer.peer_id);
  if (result.index() == 0)
    co_return;
  if (!std::get<1>(result)) {
    log::debug(kTarget, "Advertised peer {} at {} does not answer: {}", peer.peer_id, peer.addr.to_string(),
               std::get<1>(result).error().chain());
    co_return;
  }
  const bool found = (*co_await table->read()).find(peer.peer_id) != nullptr;
  if (found)
    log::info(kTarget, "Found advertised peer again at: {}", peer.addr.to_string());
}

}  // namespace

rt::Task<void> rediscover_absent_peers(const PeerCtx& ctx, const EventSender& tx, const DiscoveryParts& parts,
                                       const Advertisements& advertised, std::shared_ptr<PeerIdSet> asking) {
  std::vector<AdvertisedPeer> absent;
  {
    auto table = co_await ctx.peer_db->read();
    for (const auto& [name, peer] : advertised) {
      if (table->find(peer.peer_id) == nullptr)
        absent.push_back(peer);
    }
  }
  const auto executor = co_await asio::this_coro::executor;
  for (auto& peer : absent) {
    if (asking->insert(peer.peer_id)) {
      ctx.task_tracker.spawn(executor,
                             rediscover_peer(std::move(peer), ctx, tx, parts.perform_handshake, asking));
    }
  }
}

rt::Task<Result<void>> run_discovery(PeerCtx ctx, EventSender tx, DiscoveryParts parts) {
  log::info(kTarget, "Starting peer discovery task");
  for (;;) {
    {
      auto slot = co_await ctx.local_peer_addr->read();
      if (slot->has_value())
        break;
    }
    auto waited = co_await rt::race(ctx.shutdown.cancelled(), rt::sleep(parts.listen_addr_poll));
    if (waited.index() == 0)
      co_return Result<void>{};
  }

  auto [records_tx, records_rx] = rt::unbounded_channel<mdns::DiscoveredService>();
  auto [done_tx, done_rx] = rt::unbounded_channel<WorkerOutcome>();
  BrowseWorker worker = parts.browse_worker;
  if (!worker) {
    worker = [](std::string type, rt::CancellationToken token, rt::Sender<mdns::DiscoveredService> records) {
      return mdns_browse_worker(std::move(type), std::move(token), std::move(records));
    };
  }
  ctx.task_tracker.spawn_blocking([worker = std::move(worker), token = ctx.shutdown,
                                   records = std::move(records_tx), done = std::move(done_tx)]() mutable {
    WorkerOutcome outcome;
    try {
      // The worker owns the only sending end: the run's channel ends when the worker does.
      outcome.returned = worker(std::string(mdns::kServiceType), token, std::move(records));
    } catch (...) {
      outcome.join_error = rt::panic_message(std::current_exception());
    }
    (void)done.send(std::move(outcome));
  });

  Advertisements advertised;
  auto asking = std::make_shared<PeerIdSet>();
  rt::Interval rediscovery(parts.rediscovery_interval, rt::Clock::now() + parts.rediscovery_interval);
  for (;;) {
    auto next = co_await rt::race(ctx.shutdown.cancelled(), records_rx.recv(), rediscovery.tick());
    if (next.index() == 0)
      break;
    if (next.index() == 2) {
      co_await rediscover_absent_peers(ctx, tx, parts, advertised, asking);
      continue;
    }
    auto& record = std::get<1>(next);
    if (!record)
      break;
    if (record->removed) {
      advertised.erase(record->fullname);
      continue;
    }
    auto name = record->fullname;
    auto admitted = co_await handle_discovered_service(ctx, tx, parts, std::move(*record));
    if (admitted)
      advertised.insert_or_assign(std::move(name), std::move(*admitted));
  }

  auto done = co_await done_rx.recv();
  const bool cancelled = ctx.shutdown.is_cancelled();
  if (!done || !done->returned) {
    const std::string error = done ? done->join_error : std::string("task was cancelled");
    if (cancelled) {
      log::debug(kTarget, "Peer discovery worker join ended during shutdown: {}", error);
      co_return Result<void>{};
    }
    co_return fail("peer discovery worker join error: {}", error);
  }
  if (*done->returned) {
    if (cancelled)
      co_return Result<void>{};
    co_return fail("mDNS discovery worker exited unexpectedly");
  }
  if (cancelled) {
    log::debug(kTarget, "Peer discovery worker stopped during shutdown: {}", done->returned->error().chain());
    co_return Result<void>{};
  }
  co_return fail(done->returned->error().context("peer discovery worker failed"));
}

}  // namespace vessiq::peer::services
