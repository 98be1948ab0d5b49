/*
 * Turns mDNS records into peer table entries and handshake tasks. A blocking browse worker pushes
 * records through a channel to `run_discovery`, which races them against cancellation and a
 * rediscovery timer. Records pass through `handle_discovered_service`; timer ticks go to
 * `rediscover_absent_peers`, which compares the table with the advertisements the run keeps. Both
 * paths spawn tasks that share one `HandshakeSchedule`: `begin` must succeed before a task is
 * spawned, and the task calls `end` with its outcome. Table guards are held in short scopes,
 * released before a handshake is awaited.
 */
#include "peer/services/discovery.hpp"

#include <algorithm>
#include <limits>

#include "json/debug_format.hpp"
#include "log/log.hpp"
#include "mdns/service.hpp"
#include "peer/services/interfaces.hpp"
#include "proto/records.hpp"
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

// Accumulates digit by digit and tests the bound before each multiplication, so `value` cannot
// wrap even when `max` is the largest 64-bit number. `max` must be at least 9, otherwise `max -
// digit` could itself wrap.
std::optional<std::uint64_t> parse_txt_decimal(std::string_view text, std::uint64_t max) {
  // One sign is removed: "+7" gives 7, "+" ends up empty and gives none, and "++7" fails on the
  // second sign in the digit check.
  if (!text.empty() && text.front() == '+')
    text.remove_prefix(1);
  if (text.empty())
    return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9')
      return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Equivalent to `value * 10 + digit > max` without the overflow. With max 4294967295 and value
    // 429496729, digit 5 passes because (max - 5) / 10 is 429496729, while digit 6 is refused
    // because the quotient drops to 429496728.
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
        // A failed send means the run has dropped its receiver, so browsing on would serve nobody;
        // Stop ends the loop and the worker returns normally.
        if (!records.send(std::move(service))) {
          log::debug(kTarget, "Peer discovery consumer dropped; stopping worker");
          return mdns::Forward::Stop;
        }
        return mdns::Forward::GoOn;
      },
      options);
  if (!end)
    return fail(std::move(end).error());
  // A closed browser still counts as a normal return here. It is `run_discovery` that turns such
  // an end into an error when no shutdown was requested.
  if (*end == mdns::BrowseEnd::BrowserClosed)
    log::warn(kTarget, "mDNS browser closed; stopping peer discovery worker");
  return {};
}

// The cap is raised to the base if it is smaller, so the first wait is never cut below the base
// interval.
HandshakeSchedule::HandshakeSchedule(std::chrono::milliseconds base, std::chrono::milliseconds cap,
                                     std::uint64_t seed)
    : base_(base), cap_(std::max(cap, base)), random_(static_cast<std::minstd_rand::result_type>(seed)) {}

// The insertion is test and mark in one step under the lock: of two callers racing for the same
// peer, one gets true. A true result obliges the caller to see that `end` is called, or the peer
// stays marked as running.
bool HandshakeSchedule::begin(const std::string& peer_id) {
  std::lock_guard lock(mutex_);
  return running_.insert(peer_id).second;
}

// Clears the running mark and settles the failure record under one lock, so `due` cannot see the
// peer as idle before its new wait is stored.
void HandshakeSchedule::end(const std::string& peer_id, bool answered, rt::Clock::time_point now) {
  std::lock_guard lock(mutex_);
  running_.erase(peer_id);
  if (answered) {
    backoff_.erase(peer_id);
    return;
  }
  auto& backoff = backoff_[peer_id];
  // The count stops at 16, which keeps it from growing without end. With the default intervals the
  // wait already reaches its cap at the fifth failure.
  backoff.failures = std::min(backoff.failures + 1, 16u);
  // The generator is shared mutable state, so the draw has to stay under the mutex.
  const double jitter = std::uniform_real_distribution<double>(0.0, 1.0)(random_);
  backoff.next = now + wait_after(backoff.failures, jitter, base_, cap_);
}

bool HandshakeSchedule::due(const std::string& peer_id, rt::Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  if (running_.contains(peer_id))
    return false;
  const auto it = backoff_.find(peer_id);
  return it == backoff_.end() || now >= it->second.next;
}

// The failure entry survives while a retry runs and goes away with an answer or `forget`, so this
// stays true during that retry.
bool HandshakeSchedule::failed(const std::string& peer_id) const {
  std::lock_guard lock(mutex_);
  return backoff_.contains(peer_id);
}

// Leaves the running mark alone: a handshake in progress still blocks a second one, and if it
// fails, `end` creates a fresh entry counting from one.
void HandshakeSchedule::forget(const std::string& peer_id) {
  std::lock_guard lock(mutex_);
  backoff_.erase(peer_id);
}

// With base 3000 ms and cap 30000 ms, failures 1 to 5 give 3000, 6000, 12000, 24000 and 30000 ms
// before the stretch. Zero failures give the same wait as one.
std::chrono::milliseconds HandshakeSchedule::wait_after(unsigned failures, double jitter,
                                                        std::chrono::milliseconds base,
                                                        std::chrono::milliseconds cap) {
  auto wait = base;
  // Doubling stops once the cap is reached, so a large failure count cannot overflow the duration.
  for (unsigned i = 1; i < failures && wait < cap; ++i)
    wait *= 2;
  wait = std::min(wait, cap);
  // The stretch is added after the cap, so the result may exceed it by up to a quarter: 30000 ms
  // with jitter 1.0 becomes 37500 ms, and 6000 ms with jitter 0.5 becomes 6750 ms.
  const auto stretch =
      std::chrono::duration_cast<std::chrono::milliseconds>(wait * std::clamp(jitter, 0.0, 1.0) / 4);
  return wait + stretch;
}

rt::Task<bool> connect_discovered_peer(std::string peer_id, proto::SocketAddr addr, PeerCtx ctx,
                                       EventSender tx, PerformHandshake perform_handshake) {
  // Copied beforehand because `ctx` is moved into the handshake within the same expression that
  // needs the token, and argument evaluation order is not fixed.
  const auto shutdown = ctx.shutdown;
  auto result = co_await rt::race(shutdown.cancelled(),
                                  perform_handshake(std::move(ctx), std::move(tx), addr, std::move(peer_id)));
  // Index 0 means that cancellation won the race; there is no handshake result to read, and
  // nothing is logged as a failure.
  if (result.index() == 0)
    co_return false;
  if (!std::get<1>(result)) {
    log::warn(kTarget, "Failed to negotiate protocol with peer {}: {}", addr.to_string(),
              std::get<1>(result).error().chain());
    co_return false;
  }
  co_return true;
}

rt::Clock::time_point crossing_deadline(const DiscoveryParts& parts, rt::Clock::time_point discovered) {
  // With the default waits and a run started at 0 ms, a peer found at 200 ms gets the deadline
  // 1500 ms (the announce wait outlasts 1200), and one found at 800 ms gets 1800 ms.
  const auto after_discovery = discovered + parts.crossing_wait;
  // A default time point means that the run never set its start, so the announce wait has nothing
  // to count from.
  if (parts.run_started == rt::Clock::time_point{})
    return after_discovery;
  return std::max(after_discovery, parts.run_started + parts.announce_wait);
}

namespace {

// Whether the peer's own Hello has been recorded (its library is held).
rt::Task<bool> hello_arrived(const PeerCtx& ctx, const std::string& peer_id) {
  auto table = co_await ctx.peer_db->read();
  const auto* entry = table->find(peer_id);
  co_return entry != nullptr && entry->has_snapshot;
}

// The handshake with a newly discovered or moved peer. The peer with the greater id first gives the other's
// Hello a moment to arrive, so that two peers that found each other at once make one exchange, not two.
rt::Task<void> handshake_discovered(std::string peer_id, proto::SocketAddr addr, PeerCtx ctx, EventSender tx,
                                    DiscoveryParts parts) {
  bool answered = false;
  bool skip = false;
  // Ids are compared as strings, so both sides reach the same verdict without talking: between "a"
  // and "b", "b" waits and "a" asks at once.
  if (parts.crossing_wait.count() > 0 && ctx.peer_id > peer_id) {
    auto waited = co_await rt::race(ctx.shutdown.cancelled(),
                                    rt::sleep_until(crossing_deadline(parts, rt::Clock::now())));
    // Shutdown during the wait skips the handshake with `answered` still false.
    skip = waited.index() == 0;
    bool arrived = false;
    if (!skip)
      arrived = co_await hello_arrived(ctx, peer_id);  // named first: g++ 12 miscompiles it in a condition
    if (arrived) {
      log::debug(kTarget, "Peer {} at {} sent its Hello first; no handshake of ours",
                 json::bounded_text(peer_id), addr.to_string());
      // The Hello counts as an answer, so `end` clears earlier failures and rediscovery does not
      // treat the peer as failed.
      skip = answered = true;
    }
  }
  if (!skip)
    answered = co_await connect_discovered_peer(peer_id, addr, ctx, std::move(tx), parts.perform_handshake);
  // Pairs with the `begin` made before this task was spawned. Without it later handshakes with the
  // peer would be refused by `begin` and `due`.
  if (parts.schedule)
    parts.schedule->end(peer_id, answered, rt::Clock::now());
}

}  // namespace

// Filters run from self to protocol to identity, before the table is touched. A peer that is
// already known and has not moved gets no handshake but is still returned, so the run's
// advertisement map stays current.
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
  // The 32-bit bound makes a larger number unreadable instead of truncating it to a version that
  // might match.
  const auto proto_ver = number("proto_ver", std::numeric_limits<std::uint32_t>::max());
  // A missing or malformed value reads as 0, and when both values are 0 the new table entry's
  // summary is left alone.
  const std::uint64_t library_rev =
      number("library_rev", std::numeric_limits<std::uint64_t>::max()).value_or(0);
  const std::uint64_t library_digest =
      number("library_digest", std::numeric_limits<std::uint64_t>::max()).value_or(0);

  bool is_self = peer_id && *peer_id == ctx.peer_id;
  {
    // Matching the address as well catches a record at our own address that carries another id or
    // none.
    auto slot = co_await ctx.local_peer_addr->read();
    is_self = is_self || (slot->has_value() && **slot == addr);
  }
  if (is_self) {
    log::trace(kTarget, "Ignoring self advertisement at {}", addr.to_string());
    co_return std::nullopt;
  }
  // An empty optional differs from any version, so a missing or unreadable `proto_ver` is rejected
  // here too.
  if (proto_ver != proto::kProtoVersion) {
    log::debug(kTarget, "Ignoring peer at {} with protocol {}; expected {}", addr.to_string(),
               optional_text(proto_ver), proto::kProtoVersion);
    co_return std::nullopt;
  }
  if (!peer_id) {
    log::debug(kTarget, "Ignoring current-protocol peer at {} without a peer_id TXT record",
               addr.to_string());
    co_return std::nullopt;
  }
  PeerDb::Upsert upsert{};
  {
    // The write guard ends with this block, before the event is emitted with the same table and
    // before the handshake task starts.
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
  // `begin` stands last so that short-circuiting marks the peer only when a task is really
  // spawned. If a handshake runs already, the new address stays in the table, where
  // `rediscover_peer` can pick it up.
  if ((upsert.is_new || upsert.addr_changed) && (!parts.schedule || parts.schedule->begin(*peer_id))) {
    const auto executor = co_await asio::this_coro::executor;
    ctx.task_tracker.spawn(executor, handshake_discovered(*peer_id, addr, ctx, tx, parts));
  }
  co_return AdvertisedPeer{*peer_id, addr};
}

namespace {

// The address the table holds for a peer without its Hello, when it differs from `asked`: mDNS reported the
// peer there while it was being asked at `asked`, so no handshake started there.
rt::Task<std::optional<proto::SocketAddr>> moved_meanwhile(const PeerCtx& ctx, const std::string& peer_id,
                                                           proto::SocketAddr asked) {
  auto table = co_await ctx.peer_db->read();
  const auto* entry = table->find(peer_id);
  if (entry == nullptr || entry->has_snapshot || entry->addr == asked)
    co_return std::nullopt;
  co_return entry->addr;
}

// The caller has already marked the peer with `begin`. Both possible asks run under that one mark,
// and `end` is called once with the outcome of the last.
rt::Task<void> rediscover_peer(AdvertisedPeer peer, PeerCtx ctx, EventSender tx,
                               PerformHandshake perform_handshake,
                               std::shared_ptr<HandshakeSchedule> schedule, bool lost) {
  const auto shutdown = ctx.shutdown;
  const auto table = ctx.peer_db;
  auto result = co_await rt::race(shutdown.cancelled(), perform_handshake(ctx, tx, peer.addr, peer.peer_id));
  // The index test must come first: `std::get<1>` throws when cancellation won the race.
  if (result.index() == 1 && !std::get<1>(result)) {
    if (auto moved = co_await moved_meanwhile(ctx, peer.peer_id, peer.addr)) {
      log::debug(kTarget, "Peer {} does not answer at {}; asking it at {}", json::bounded_text(peer.peer_id),
                 peer.addr.to_string(), moved->to_string());
      peer.addr = *moved;
      result = co_await rt::race(shutdown.cancelled(), perform_handshake(ctx, tx, peer.addr, peer.peer_id));
    }
  }
  const bool answered = result.index() == 1 && std::get<1>(result);
  // Comes before the shutdown return, so the running mark is cleared on that path as well.
  schedule->end(peer.peer_id, answered, rt::Clock::now());
  if (result.index() == 0)
    co_return;
  if (!answered) {
    log::debug(kTarget, "{} peer {} at {} does not answer: {}", lost ? "Lost" : "Advertised",
               json::bounded_text(peer.peer_id), peer.addr.to_string(), std::get<1>(result).error().chain());
    co_return;
  }
  // An answer alone does not prove that the peer is in the table, so the table is asked before the
  // peer is reported as found.
  const bool found = (*co_await table->read()).find(peer.peer_id) != nullptr;
  if (found)
    log::info(kTarget, "Found {} peer again at: {}", lost ? "lost" : "advertised", peer.addr.to_string());
}

}  // namespace

// Works in three steps: candidates are collected under a read guard, expired lost peers are
// dropped under a write guard, and tasks are spawned with no guard held.
rt::Task<void> rediscover_absent_peers(const PeerCtx& ctx, const EventSender& tx, const DiscoveryParts& parts,
                                       const Advertisements& advertised) {
  const auto& schedule = parts.schedule;
  std::vector<AdvertisedPeer> absent;
  std::vector<AdvertisedPeer> lost;
  std::vector<std::string> expired;
  {
    auto table = co_await ctx.peer_db->read();
    const auto now = rt::Clock::now();
    // A peer lost a moment ago is asked at every pass, whatever its earlier failures: an outage (a paused
    // process, a link down) ends at a moment nobody announces. Later it is asked as its waits allow.
    for (const auto& [id, peer] : table->lost_peers()) {
      // With the default limits, a peer lost 4 minutes ago is listed at every pass, one lost 20
      // minutes ago when `due` allows it, and one lost 61 minutes ago is put up for removal.
      const auto age = now - peer.lost_at;
      if (age > parts.lost_peer_memory)
        expired.push_back(id);
      else if (age <= parts.lost_peer_window || schedule->due(id, now))
        lost.push_back({id, peer.addr});
    }
    for (const auto& [name, peer] : advertised) {
      const auto* entry = table->find(peer.peer_id);
      // An entry without a Hello counts as missing only after a recorded failure; until then its
      // first handshake may still be under way.
      const bool missing = entry == nullptr || (!entry->has_snapshot && schedule->failed(peer.peer_id));
      // Lost peers were dealt with in the loop above; leaving them out here keeps the schedule's
      // waits from being applied to them twice.
      const bool is_lost = table->lost_peers().contains(peer.peer_id);
      if (missing && !is_lost && schedule->due(peer.peer_id, now))
        absent.push_back(peer);
    }
  }
  if (!expired.empty()) {
    // The read guard was released in between, so the collected ids are mere candidates and each
    // age is measured again.
    auto table = co_await ctx.peer_db->write();
    const auto now = rt::Clock::now();
    for (const auto& id : expired) {
      const auto it = table->lost_peers().find(id);
      if (it != table->lost_peers().end() && now - it->second.lost_at > parts.lost_peer_memory)
        table->forget_lost(id);  // else lost again meanwhile
    }
  }
  const auto executor = co_await asio::this_coro::executor;
  for (auto* peers : {&lost, &absent}) {
    for (auto& peer : *peers) {
      // Drops peers whose handshake still runs, which a recently lost peer can have since it skips
      // `due`, and a second entry when two instance names carry the same peer id.
      if (schedule->begin(peer.peer_id)) {
        ctx.task_tracker.spawn(executor, rediscover_peer(std::move(peer), ctx, tx, parts.perform_handshake,
                                                         schedule, peers == &lost));
      }
    }
  }
}

rt::Task<Result<void>> run_discovery(PeerCtx ctx, EventSender tx, DiscoveryParts parts) {
  log::info(kTarget, "Starting peer discovery task");
  for (;;) {
    {
      // The self filter compares against this address, so browsing waits until it is published.
      // The guard's scope closes before the sleep, leaving the writer room to fill the slot.
      auto slot = co_await ctx.local_peer_addr->read();
      if (slot->has_value())
        break;
    }
    auto waited = co_await rt::race(ctx.shutdown.cancelled(), rt::sleep(parts.listen_addr_poll));
    if (waited.index() == 0)
      co_return Result<void>{};
  }

  parts.run_started = rt::Clock::now();
  auto [records_tx, records_rx] = rt::unbounded_channel<mdns::DiscoveredService>();
  auto [done_tx, done_rx] = rt::unbounded_channel<WorkerOutcome>();
  BrowseWorker worker = parts.browse_worker;
  if (!worker) {
    worker = [](std::string type, rt::CancellationToken token, rt::Sender<mdns::DiscoveredService> records) {
      return mdns_browse_worker(std::move(type), std::move(token), std::move(records));
    };
  }
  // Runs on a blocking thread because the worker does not return until browsing ends. An exception
  // is caught and its text sent as the outcome, leaving `returned` empty.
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
  if (!parts.schedule) {
    parts.schedule =
        std::make_shared<HandshakeSchedule>(parts.rediscovery_interval, parts.rediscovery_max_interval);
  }
  // The first tick comes one full interval after the start, giving the initial records time to
  // arrive.
  rt::Interval rediscovery(parts.rediscovery_interval, rt::Clock::now() + parts.rediscovery_interval);
  for (;;) {
    auto next = co_await rt::race(ctx.shutdown.cancelled(), records_rx.recv(), rediscovery.tick());
    if (next.index() == 0)
      break;
    if (next.index() == 2) {
      co_await rediscover_absent_peers(ctx, tx, parts, advertised);
      continue;
    }
    auto& record = std::get<1>(next);
    // An empty receive means the channel is closed, which happens when the worker has ended; the
    // reason is read from the outcome below.
    if (!record)
      break;
    if (record->removed) {
      // A removal clears the advertisement and the failure waits but not the table entry; a peer
      // advertised again later starts without an old wait.
      if (const auto it = advertised.find(record->fullname); it != advertised.end()) {
        parts.schedule->forget(it->second.peer_id);
        advertised.erase(it);
      }
      continue;
    }
    // Copied first because the record is moved into the handler on the next line.
    auto name = record->fullname;
    auto admitted = co_await handle_discovered_service(ctx, tx, parts, std::move(*record));
    if (admitted)
      advertised.insert_or_assign(std::move(name), std::move(*admitted));
  }

  // Waits for the worker to finish, also after cancellation, which the worker sees through its
  // copy of the same token.
  auto done = co_await done_rx.recv();
  const bool cancelled = ctx.shutdown.is_cancelled();
  // Covers both a worker that threw and an outcome channel that closed without a message.
  if (!done || !done->returned) {
    const std::string error = done ? done->join_error : std::string("task was cancelled");
    if (cancelled) {
      log::debug(kTarget, "Peer discovery worker join ended during shutdown: {}", error);
      co_return Result<void>{};
    }
    co_return fail("peer discovery worker join error: {}", error);
  }
  // Even a clean return is an error unless shutdown was requested, because discovery would
  // otherwise stop silently; the error hands the restart to the supervisor.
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
