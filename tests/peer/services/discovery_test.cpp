#include "peer/services/discovery.hpp"

#include <gtest/gtest.h>

#include "log/capture.hpp"
#include "peer/services/removal.hpp"
#include "rt/race.hpp"
#include "rt/time.hpp"
#include "services_support.hpp"
#include "support/wait.hpp"

namespace vessiq::peer::services {
namespace {

using namespace std::chrono_literals;
using testing::addr;
using testing::drain;
using testing::names;

constexpr const char* kSelf = "00000000000000000000000000000001";
constexpr const char* kOther = "0123456789abcdef0123456789abcdef";

mdns::DiscoveredService record(const char* ip, std::uint16_t port, std::map<std::string, std::string> txt) {
  mdns::DiscoveredService out;
  out.ip = *platform::IpAddress::parse(ip);
  out.port = port;
  out.properties = std::move(txt);
  return out;
}

std::map<std::string, std::string> txt(std::string peer_id, std::string proto = "4", std::string rev = "0",
                                       std::string digest = "0") {
  return {{"peer_id", std::move(peer_id)},
          {"proto_ver", std::move(proto)},
          {"library_rev", std::move(rev)},
          {"library_digest", std::move(digest)}};
}

struct DiscoveryTest : rt::RtTest {
  PeerCtx ctx = testing::make_ctx(kSelf);
  std::pair<EventSender, EventReceiver> channel = rt::unbounded_channel<PeerEvent>();
  EventSender& tx = channel.first;
  EventReceiver& rx = channel.second;
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::pair<std::string, std::string>>> handshakes =
      std::make_shared<std::vector<std::pair<std::string, std::string>>>();
  DiscoveryParts parts;

  DiscoveryTest() {
    **ctx.local_peer_addr->try_write() = addr("10.0.0.1:5000");
    parts.perform_handshake = [m = mutex, h = handshakes](PeerCtx, EventSender, proto::SocketAddr a,
                                                          std::string id) -> rt::Task<Result<void>> {
      {
        std::lock_guard lock(*m);
        h->emplace_back(a.to_string(), id);
      }
      co_return fail("no route to peer");
    };
  }
  void handle(mdns::DiscoveredService r) { run(handle_discovered_service(ctx, tx, parts, std::move(r))); }
  void wait_tasks() {
    ctx.task_tracker.close();
    run(ctx.task_tracker.wait());
  }
  // The table once its lock is free: a task of the service under test may hold it for a moment.
  template <class Fn>
  auto with_table(Fn fn) {
    for (;;) {
      if (auto table = ctx.peer_db->try_write())
        return fn(**table);
      std::this_thread::sleep_for(1ms);
    }
  }
  const PeerEntry* entry(const std::string& id) {
    return with_table([&](PeerDb& table) { return table.find(id); });
  }
};

TEST_F(DiscoveryTest, DecimalRule) {
  EXPECT_EQ(parse_txt_decimal("4", 0xffffffff), 4u);
  EXPECT_EQ(parse_txt_decimal("+4", 0xffffffff), 4u);
  EXPECT_EQ(parse_txt_decimal("004", 0xffffffff), 4u);
  for (const char* bad : {"", "+", "-4", " 4", "4.0", "++4", "4294967296"})
    EXPECT_FALSE(parse_txt_decimal(bad, 0xffffffff)) << bad;
  EXPECT_EQ(parse_txt_decimal("18446744073709551615", ~0ULL), ~0ULL);
  EXPECT_FALSE(parse_txt_decimal("18446744073709551616", ~0ULL));
}

TEST_F(DiscoveryTest, FirstRecordOfANewPeer) {
  log::ScopedCapture capture;
  handle(record("10.0.0.2", 6000, txt(kOther, "4", "12", "99")));
  wait_tasks();
  const auto* e = entry(kOther);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->addr, addr("10.0.0.2:6000"));
  EXPECT_EQ(e->library_rev, 12u);
  EXPECT_EQ(e->library_digest, 99u);
  EXPECT_TRUE(capture->contains(log::Level::Info, "vessiq_peer::services::discovery",
                                "Discovered peer at: 10.0.0.2:6000"));
  auto events = drain(rx);
  ASSERT_EQ(names(events), (std::vector<std::string>{"PeerDiscovered", "PeerCountUpdated"}));
  EXPECT_EQ(events[1].get_if<events::PeerCountUpdated>()->count, 1u);
  ASSERT_EQ(handshakes->size(), 1u);
  EXPECT_EQ((*handshakes)[0], std::make_pair(std::string("10.0.0.2:6000"), std::string(kOther)));
  EXPECT_TRUE(capture->contains(log::Level::Warn, "vessiq_peer::services::discovery",
                                "Failed to negotiate protocol with peer 10.0.0.2:6000: no route to peer"));
}

// A re-resolve carries the TXT values of the peer's start, which must not roll back what a
// handshake or a delta has stored since.
TEST_F(DiscoveryTest, TxtRevisionIsTakenOnlyForAPeerNotYetInTheTable) {
  handle(record("10.0.0.2", 6000, txt(kOther, "4", "3", "30")));
  {
    auto db = ctx.peer_db->try_write();
    (**db).find(kOther)->library_rev = 7;  // learned later through the handshake and deltas
    (**db).find(kOther)->library_digest = 70;
    (**db).find(kOther)->last_seen = rt::Clock::now() - 60s;
  }
  drain(rx);
  const auto before = rt::Clock::now();
  handle(record("10.0.0.2", 6000, txt(kOther, "4", "3", "30")));
  wait_tasks();
  const auto* e = entry(kOther);
  EXPECT_EQ(e->library_rev, 7u);
  EXPECT_EQ(e->library_digest, 70u);
  EXPECT_GE(e->last_seen, before);  // the upsert refreshed it
  EXPECT_TRUE(drain(rx).empty());
  EXPECT_EQ(handshakes->size(), 1u);  // none for a known peer at its address
}

TEST_F(DiscoveryTest, RevisionWithoutDigestAndInvalidValues) {
  handle(record("10.0.0.2", 6000, {{"peer_id", "a"}, {"proto_ver", "4"}, {"library_rev", "12"}}));
  EXPECT_EQ(entry("a")->library_rev, 12u);
  EXPECT_EQ(entry("a")->library_digest, 0u);
  handle(record("10.0.0.3", 6000,
                {{"peer_id", "b"}, {"proto_ver", "4"}, {"library_rev", "abc"}, {"library_digest", "0"}}));
  EXPECT_EQ(entry("b")->library_rev, 0u);
  wait_tasks();
}

TEST_F(DiscoveryTest, Filters) {
  log::ScopedCapture capture;
  struct Case {
    mdns::DiscoveredService record;
    log::Level level;
    std::string message;
  };
  const std::vector<Case> cases = {
      {record("10.0.0.1", 5000, txt(kOther, "5")), log::Level::Trace,
       "Ignoring self advertisement at 10.0.0.1:5000"},
      {record("10.0.0.9", 5000, txt(kSelf)), log::Level::Trace,
       "Ignoring self advertisement at 10.0.0.9:5000"},
      {record("10.0.0.2", 1, txt(kOther, "5")), log::Level::Debug,
       "Ignoring peer at 10.0.0.2:1 with protocol Some(5); expected 4"},
      {record("10.0.0.2", 2, txt(kOther, "4.0")), log::Level::Debug,
       "Ignoring peer at 10.0.0.2:2 with protocol None; expected 4"},
      {record("10.0.0.2", 3, {{"peer_id", kOther}}), log::Level::Debug,
       "Ignoring peer at 10.0.0.2:3 with protocol None; expected 4"},
      {record("10.0.0.2", 4, {{"proto_ver", "+4"}}), log::Level::Debug,
       "Ignoring current-protocol peer at 10.0.0.2:4 without a peer_id TXT record"},
  };
  for (const auto& c : cases) {
    handle(c.record);
    EXPECT_TRUE(capture->contains(c.level, "vessiq_peer::services::discovery", c.message)) << c.message;
  }
  EXPECT_EQ((**ctx.peer_db->try_read()).size(), 0u);
  EXPECT_TRUE(drain(rx).empty());
}

TEST_F(DiscoveryTest, EmptyPeerIdCountsAsPresentAndAMovedPeerIsHandshakenAgain) {
  parts.crossing_wait = 0ms;  // the handshakes in the order of the records
  handle(record("10.0.0.2", 6000, txt("")));
  EXPECT_NE(entry(""), nullptr);
  handle(record("10.0.0.5", 6000, txt(kOther)));
  drain(rx);
  handle(record("10.0.0.6", 6001, txt(kOther)));  // moved
  wait_tasks();
  EXPECT_EQ(entry(kOther)->addr, addr("10.0.0.6:6001"));
  EXPECT_TRUE(drain(rx).empty());  // no PeerDiscovered for a move
  ASSERT_EQ(handshakes->size(), 3u);
  EXPECT_EQ(handshakes->back().first, "10.0.0.6:6001");
}

// A restarted peer is held by the others under its old record, so they learn its new address only from its
// Hello: its wait for theirs ends once our record has had time to reach them, not a random stretch later.
TEST(CrossingDeadlineTest, TheWaitRunsFromTheDiscoveryAndLastsUntilOurRecordHadTimeToReachTheOthers) {
  DiscoveryParts parts;
  parts.crossing_wait = 1000ms;
  parts.announce_wait = 1500ms;
  const auto t0 = rt::Clock::now();
  struct Case {
    rt::Clock::time_point run_started;
    std::chrono::milliseconds found_after;
    rt::Clock::time_point deadline;
  };
  const Case cases[] = {
      {t0, 0ms, t0 + 1500ms},                   // found at the run's start: our record must go out first
      {t0, 300ms, t0 + 1500ms},                 // found in the first moments
      {t0, 500ms, t0 + 1500ms},                 // the two bounds meet
      {t0, 2s, t0 + 3s},                        // a later newcomer: the wait from its discovery
      {rt::Clock::time_point{}, 0ms, t0 + 1s},  // no run: the wait from the discovery only
  };
  for (const auto& c : cases) {
    parts.run_started = c.run_started;
    EXPECT_EQ(crossing_deadline(parts, t0 + c.found_after), c.deadline) << c.found_after.count() << " ms";
  }
}

TEST_F(DiscoveryTest, RunWaitsForTheListenAddressAndEndsAtShutdownWithoutAWorker) {
  **ctx.local_peer_addr->try_write() = std::nullopt;
  bool started = false;
  parts.browse_worker = [&](std::string, rt::CancellationToken, rt::Sender<mdns::DiscoveredService>) {
    started = true;
    return Result<void>{};
  };
  auto stopper = [](rt::CancellationToken t) -> rt::Task<void> {
    co_await rt::sleep(100ms);
    t.cancel();
  };
  rt::spawn(executor(), stopper(ctx.shutdown));
  EXPECT_TRUE(run(run_discovery(ctx, tx, parts)));
  EXPECT_FALSE(started);
}

TEST_F(DiscoveryTest, RunHandlesWorkerRecordsAndReportsItsEnd) {
  log::ScopedCapture capture;
  parts.browse_worker = [](std::string type, rt::CancellationToken, rt::Sender<mdns::DiscoveredService> out) {
    EXPECT_EQ(type, mdns::kServiceType);
    (void)out.send(record("10.0.0.2", 6000, txt(kOther)));
    (void)out.send(record("10.0.0.1", 5000, txt(kSelf)));
    return Result<void>{};  // the browser closed
  };
  auto result = run(run_discovery(ctx, tx, parts));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(), "mDNS discovery worker exited unexpectedly");
  EXPECT_NE(entry(kOther), nullptr);
  EXPECT_TRUE(capture->contains(log::Level::Info, "vessiq_peer::services::discovery",
                                "Starting peer discovery task"));

  parts.browse_worker = [](std::string, rt::CancellationToken,
                           rt::Sender<mdns::DiscoveredService>) -> Result<void> {
    return fail("no network");
  };
  result = run(run_discovery(ctx, tx, parts));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(), "peer discovery worker failed: no network");

  parts.browse_worker = [](std::string, rt::CancellationToken,
                           rt::Sender<mdns::DiscoveredService>) -> Result<void> {
    throw std::runtime_error("boom");
  };
  result = run(run_discovery(ctx, tx, parts));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(), "peer discovery worker join error: boom");
  wait_tasks();
}

TEST_F(DiscoveryTest, WorkerErrorDuringShutdownIsSuccess) {
  log::ScopedCapture capture;
  parts.browse_worker = [](std::string, rt::CancellationToken token,
                           rt::Sender<mdns::DiscoveredService>) -> Result<void> {
    token.cancel();
    return fail("daemon gone");
  };
  EXPECT_TRUE(run(run_discovery(ctx, tx, parts)));
  EXPECT_TRUE(capture->contains(log::Level::Debug, "vessiq_peer::services::discovery",
                                "Peer discovery worker stopped during shutdown: daemon gone"));
}

TEST_F(DiscoveryTest, AHandshakeTaskEndsAtShutdown) {
  PerformHandshake stuck = [](PeerCtx, EventSender, proto::SocketAddr,
                              std::string) -> rt::Task<Result<void>> {
    co_await rt::sleep(1h);
    co_return Result<void>{};
  };
  auto stopper = [](rt::CancellationToken t) -> rt::Task<void> {
    co_await rt::sleep(50ms);
    t.cancel();
  };
  rt::spawn(executor(), stopper(ctx.shutdown));
  EXPECT_TRUE(run(rt::timeout(20s, connect_discovered_peer(kOther, addr("10.0.0.2:6000"), ctx, tx, stuck))));
}

// A lost peer is asked at every pass within the window, whatever its waits; then only when its wait has
// passed; after the memory it is forgotten.
TEST_F(DiscoveryTest, ALostPeerIsAskedAtEveryPassThenAsItsWaitsAllowThenForgotten) {
  with_table([](PeerDb& table) {
    table.upsert_peer(kOther, addr("10.0.0.2:6000"));
    table.remove_lost_peer(kOther);
  });
  parts.schedule = std::make_shared<HandshakeSchedule>(1h, 1h);
  const auto pass = [&] {
    run(rediscover_absent_peers(ctx, tx, parts, {}));
    wait_tasks();
    return handshakes->size();
  };
  EXPECT_EQ(pass(), 1u);
  EXPECT_EQ(pass(), 2u);  // its hour of waiting does not count yet
  EXPECT_EQ((*handshakes)[1], std::make_pair(std::string("10.0.0.2:6000"), std::string(kOther)));
  parts.lost_peer_window = 0ms;
  EXPECT_EQ(pass(), 2u);
  parts.schedule = std::make_shared<HandshakeSchedule>(0ms, 0ms);
  EXPECT_EQ(pass(), 3u);
  parts.lost_peer_memory = 0ms;
  EXPECT_EQ(pass(), 3u);
  EXPECT_TRUE(with_table([](PeerDb& table) { return table.lost_peers().empty(); }));
}

// A peer restarted on another port while Liveness held it lost: mDNS reports its new address while it is
// being asked at the old one, so the new address's handshake cannot start then. It follows the failed ask at
// once, not after the waits of a peer that does not answer.
TEST_F(DiscoveryTest, ALostPeerReportedElsewhereWhileAskedAtItsOldAddressIsAskedThereNext) {
  with_table([](PeerDb& table) {
    table.upsert_peer(kOther, addr("10.0.0.2:6000"));
    table.remove_lost_peer(kOther);
  });
  parts.schedule = std::make_shared<HandshakeSchedule>(1h, 1h);
  parts.crossing_wait = 0ms;
  auto release = std::make_shared<std::atomic<bool>>(false);
  parts.perform_handshake = [m = mutex, h = handshakes, release](PeerCtx c, EventSender, proto::SocketAddr a,
                                                                 std::string id) -> rt::Task<Result<void>> {
    {
      std::lock_guard lock(*m);
      h->emplace_back(a.to_string(), id);
    }
    if (a == addr("10.0.0.2:6000")) {
      while (!release->load())
        co_await rt::sleep(1ms);
      co_return fail("handshake timed out");
    }
    (*co_await c.peer_db->write()).find(id)->has_snapshot = true;  // what the Hello records
    co_return Result<void>{};
  };
  const auto asks = [&] {
    std::lock_guard lock(*mutex);
    return *handshakes;
  };
  run(rediscover_absent_peers(ctx, tx, parts, {}));
  ASSERT_TRUE(vessiq::testing::wait_until([&] { return asks().size() == 1; }));
  handle(record("10.0.0.2", 7000, txt(kOther)));  // while the old address is asked
  release->store(true);
  wait_tasks();
  const std::vector<std::pair<std::string, std::string>> expected = {{"10.0.0.2:6000", kOther},
                                                                     {"10.0.0.2:7000", kOther}};
  EXPECT_EQ(asks(), expected);
  ASSERT_NE(entry(kOther), nullptr);
  EXPECT_TRUE(entry(kOther)->has_snapshot);
  EXPECT_FALSE(parts.schedule->failed(kOther));
}

// Discovery runs with a browse worker that reports kOther ("pc-2") at 10.0.0.2:6000, and once `withdraw` is
// set, reports its service removed and then kThird ("pc-3"), whose arrival tells that the removal was
// handled. A handshake is counted; it records its peer while `answering` holds and fails otherwise.
struct RediscoveryTest : DiscoveryTest {
  static constexpr const char* kThird = "fedcba9876543210fedcba9876543210";
  std::shared_ptr<std::atomic<bool>> answering = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> withdraw = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::optional<Result<void>>> result = std::make_shared<std::optional<Result<void>>>();
  rt::CancellationToken ended;

  RediscoveryTest() {
    parts.rediscovery_interval = 20ms;
    parts.perform_handshake = [m = mutex, h = handshakes, a = answering](
                                  PeerCtx c, EventSender, proto::SocketAddr addr,
                                  std::string id) -> rt::Task<Result<void>> {
      {
        std::lock_guard lock(*m);
        h->emplace_back(addr.to_string(), id);
      }
      if (!a->load())
        co_return fail("no answer");
      (*co_await c.peer_db->write()).upsert_peer(id, addr);  // what the handshake records
      co_return Result<void>{};
    };
    parts.browse_worker = [w = withdraw](std::string, rt::CancellationToken token,
                                         rt::Sender<mdns::DiscoveredService> out) {
      auto found = record("10.0.0.2", 6000, txt(kOther));
      found.fullname = "pc-2._vessiq._udp.local.";
      (void)out.send(std::move(found));
      while (!w->load() && !token.is_cancelled())
        std::this_thread::sleep_for(2ms);
      mdns::DiscoveredService gone;
      gone.fullname = "pc-2._vessiq._udp.local.";
      gone.removed = true;
      (void)out.send(std::move(gone));
      auto marker = record("10.0.0.3", 6000, txt(kThird));
      marker.fullname = "pc-3._vessiq._udp.local.";
      (void)out.send(std::move(marker));
      while (!token.is_cancelled())
        std::this_thread::sleep_for(2ms);
      return Result<void>{};
    };
    auto body = [](PeerCtx c, EventSender t, DiscoveryParts p,
                   std::shared_ptr<std::optional<Result<void>>> out,
                   rt::CancellationToken ended) -> rt::Task<void> {
      *out = co_await run_discovery(std::move(c), std::move(t), std::move(p));
      ended.cancel();
    };
    rt::spawn(executor(), body(ctx, tx, parts, result, ended));
  }
  ~RediscoveryTest() override {
    ctx.shutdown.cancel();
    EXPECT_TRUE(vessiq::testing::wait_until([&] { return ended.is_cancelled(); }));
    if (ended.is_cancelled()) {
      EXPECT_TRUE(*result);
      EXPECT_TRUE(**result);
    }
    wait_tasks();
  }
  long asked() {
    std::lock_guard lock(*mutex);
    return std::ranges::count(*handshakes, std::pair<std::string, std::string>("10.0.0.2:6000", kOther));
  }
  bool held(const char* id) {
    return vessiq::testing::wait_until([&] {
      auto table = ctx.peer_db->try_read();
      return table && (**table).find(id) != nullptr;
    });
  }
};

// An advertised peer missing from the table (it said Goodbye, say) is asked again, and held again once it
// answers. Once mDNS reports its service removed it is no longer asked.
TEST_F(RediscoveryTest, AnAdvertisedPeerMissingFromTheTableIsAskedAgainUntilItsServiceIsRemoved) {
  const auto left_the_table = [&] { with_table([](PeerDb& table) { table.remove_peer(kOther); }); };
  ASSERT_TRUE(held(kOther));
  ASSERT_TRUE(vessiq::testing::wait_until([&] { return asked() > 0; }));  // the discovered peer's handshake
  left_the_table();
  ASSERT_TRUE(held(kOther));  // asked again, and it answered

  answering->store(false);
  withdraw->store(true);
  ASSERT_TRUE(held(kThird));
  left_the_table();
  const auto before = asked();
  std::this_thread::sleep_for(200ms);  // ten rediscovery intervals
  EXPECT_EQ(asked(), before);
  EXPECT_EQ(entry(kOther), nullptr);
}

// A paused peer's mDNS record may be dropped while it cannot answer (other peers' queries go unanswered), and
// a peer back from a pause announces nothing, nor does its ping of a peer that dropped it add it. So a peer
// that Liveness removed is asked again at its last address, though mDNS reports its service removed, until it
// answers.
TEST_F(RediscoveryTest, APeerLivenessRemovedIsAskedAgainThoughItsServiceWasRemoved) {
  answering->store(false);
  ASSERT_TRUE(held(kOther));
  ASSERT_TRUE(vessiq::testing::wait_until([&] { return asked() > 0; }));  // its handshake, which failed
  ASSERT_TRUE(run(remove_peer(ctx.peer_db, tx, kOther, std::string(kRemovedStalePeer))));
  withdraw->store(true);
  ASSERT_TRUE(held(kThird));
  const auto before = asked();
  ASSERT_TRUE(vessiq::testing::wait_until([&] { return asked() > before + 2; }));  // still asked
  answering->store(true);                                                          // the pause ends
  EXPECT_TRUE(held(kOther));
}

}  // namespace
}  // namespace vessiq::peer::services
