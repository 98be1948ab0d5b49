// Discovery and Liveness when many peers meet at once: one handshake per pair and per peer at a time, asks
// of a silent peer spaced out, and pings that neither pile up nor drop a peer that spoke meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "peer/services/discovery.hpp"
#include "peer/services/liveness.hpp"
#include "services_support.hpp"
#include "support/wait.hpp"

namespace vessiq::peer::services {
namespace {

using namespace std::chrono_literals;
using testing::addr;

constexpr const char* kLow = "0123456789abcdef0123456789abcdef";
constexpr const char* kHigh = "fedcba9876543210fedcba9876543210";

mdns::DiscoveredService record(const char* ip, std::uint16_t port, const char* peer_id) {
  mdns::DiscoveredService out;
  out.ip = *platform::IpAddress::parse(ip);
  out.port = port;
  out.properties = {{"peer_id", peer_id}, {"proto_ver", "4"}, {"library_rev", "0"}, {"library_digest", "0"}};
  return out;
}

struct CrowdTest : rt::RtTest {
  PeerCtx ctx;
  std::pair<EventSender, EventReceiver> channel = rt::unbounded_channel<PeerEvent>();
  EventSender& tx = channel.first;
  std::shared_ptr<std::atomic<int>> asked = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<rt::CancellationToken> release = std::make_shared<rt::CancellationToken>();
  DiscoveryParts parts;

  explicit CrowdTest(const char* self = kHigh) : ctx(testing::make_ctx(self)) {
    **ctx.local_peer_addr->try_write() = addr("10.0.0.1:5000");
    // Counts each handshake, which fails once the test releases it.
    parts.perform_handshake = [asked = asked, release = release](PeerCtx, EventSender, proto::SocketAddr,
                                                                 std::string) -> rt::Task<Result<void>> {
      asked->fetch_add(1);
      co_await release->cancelled();
      co_return fail("no answer");
    };
  }
  ~CrowdTest() override {
    release->cancel();
    ctx.shutdown.cancel();
    ctx.task_tracker.close();
    run(ctx.task_tracker.wait());
  }
  void handle(mdns::DiscoveredService r) { run(handle_discovered_service(ctx, tx, parts, std::move(r))); }
  void wait_tasks() {
    ctx.task_tracker.close();
    run(ctx.task_tracker.wait());
  }
};

TEST(HandshakeScheduleTest, WaitsDoubleUpToTheCapAndAreStretchedByAtMostAQuarter) {
  struct Case {
    unsigned failures;
    double jitter;
    std::chrono::milliseconds wait;
  };
  for (const auto& c : {Case{1, 0, 3s}, Case{2, 0, 6s}, Case{3, 0, 12s}, Case{4, 0, 24s}, Case{5, 0, 30s},
                        Case{16, 0, 30s}, Case{1, 1, 3750ms}, Case{9, 1, 37500ms}, Case{2, 0.5, 6750ms}}) {
    EXPECT_EQ(HandshakeSchedule::wait_after(c.failures, c.jitter, 3s, 30s), c.wait)
        << c.failures << " failures, jitter " << c.jitter;
  }
}

TEST(HandshakeScheduleTest, OneHandshakePerPeerAndAFailureDefersTheNextAsk) {
  HandshakeSchedule schedule(3s, 30s, 7);
  const auto t0 = rt::Clock::now();
  EXPECT_TRUE(schedule.due(kLow, t0));
  ASSERT_TRUE(schedule.begin(kLow));
  EXPECT_FALSE(schedule.begin(kLow));
  EXPECT_FALSE(schedule.due(kLow, t0));
  EXPECT_TRUE(schedule.begin(kHigh));  // another peer is independent

  schedule.end(kLow, false, t0);
  EXPECT_TRUE(schedule.failed(kLow));
  EXPECT_FALSE(schedule.due(kLow, t0 + 2999ms));
  EXPECT_TRUE(schedule.due(kLow, t0 + 3750ms));
  ASSERT_TRUE(schedule.begin(kLow));
  schedule.end(kLow, false, t0);
  EXPECT_FALSE(schedule.due(kLow, t0 + 5999ms));  // the second failure waits twice as long
  EXPECT_TRUE(schedule.due(kLow, t0 + 7500ms));

  ASSERT_TRUE(schedule.begin(kLow));
  schedule.end(kLow, true, t0);
  EXPECT_FALSE(schedule.failed(kLow));
  EXPECT_TRUE(schedule.due(kLow, t0));
}

// Of two peers that discover each other at once only one makes the exchange: the one with the greater id
// skips its handshake when the other's Hello arrived during its wait, and makes it when none did.
TEST_F(CrowdTest, ThePeerWithTheGreaterIdLeavesTheHandshakeToTheOther) {
  parts.crossing_wait = 1s;
  handle(record("10.0.0.2", 6000, kLow));
  {
    auto table = ctx.peer_db->try_write();
    ASSERT_TRUE(table);
    (**table).find(kLow)->has_snapshot = true;  // what the other's Hello records
  }
  constexpr const char* kLower = "00000000000000000000000000000002";
  handle(record("10.0.0.3", 6000, kLower));  // stays silent
  release->cancel();
  wait_tasks();
  EXPECT_EQ(asked->load(), 1);
}

// While a handshake with a peer runs, a second record of it (another address) starts none.
TEST_F(CrowdTest, OneHandshakeAtATimeWithAPeer) {
  parts.crossing_wait = 0ms;
  parts.schedule = std::make_shared<HandshakeSchedule>(1h, 1h);
  handle(record("10.0.0.2", 6000, kLow));
  ASSERT_TRUE(vessiq::testing::wait_until([&] { return asked->load() == 1; }));
  handle(record("10.0.0.4", 6001, kLow));  // moved while the first handshake runs
  release->cancel();
  wait_tasks();
  EXPECT_EQ(asked->load(), 1);
  EXPECT_TRUE(parts.schedule->failed(kLow));
}

// An advertised peer that Liveness removed is asked again only once its wait has passed; a peer held without
// a library because its handshake failed is asked again too.
TEST_F(CrowdTest, RediscoveryWaitsAfterAFailureAndRetriesAFailedHandshake) {
  release->cancel();
  parts.schedule = std::make_shared<HandshakeSchedule>(1h, 1h);
  const Advertisements advertised{{"pc-2", {kLow, addr("10.0.0.2:6000")}}};
  run(rediscover_absent_peers(ctx, tx, parts, advertised));
  ASSERT_TRUE(vessiq::testing::wait_until([&] { return parts.schedule->failed(kLow); }));
  EXPECT_EQ(asked->load(), 1);
  run(rediscover_absent_peers(ctx, tx, parts, advertised));
  run(rediscover_absent_peers(ctx, tx, parts, advertised));
  EXPECT_EQ(asked->load(), 1);  // still waiting after its failure

  parts.schedule = std::make_shared<HandshakeSchedule>(0ms, 0ms);
  (**ctx.peer_db->try_write()).upsert_peer(kLow, addr("10.0.0.2:6000"));
  run(rediscover_absent_peers(ctx, tx, parts, advertised));
  EXPECT_EQ(asked->load(), 1);  // held, and no handshake of it failed
  ASSERT_TRUE(parts.schedule->begin(kLow));
  parts.schedule->end(kLow, false, rt::Clock::now());
  run(rediscover_absent_peers(ctx, tx, parts, advertised));
  EXPECT_TRUE(vessiq::testing::wait_until([&] { return asked->load() == 2; }));
}

struct PingCrowdTest : CrowdTest {
  std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
  LivenessParts liveness;

  PingCrowdTest() {
    liveness.now = [c = clock] { return (*c)(); };
    auto table = ctx.peer_db->try_write();
    (**table).upsert_peer(kLow, addr("10.0.0.2:6000"));
    (**table).find(kLow)->last_seen = clock->now.load() - 40s;
  }
  bool held() { return (**ctx.peer_db->try_read()).find(kLow) != nullptr; }
};

TEST_F(PingCrowdTest, ASweepStartsNoSecondPingOfAPeerWhosePingRuns) {
  liveness.ping = [asked = asked, release = release](proto::SocketAddr) -> rt::Task<Result<bool>> {
    asked->fetch_add(1);
    co_await release->cancelled();
    co_return true;
  };
  run(ping_idle_peers(ctx, tx, liveness));
  run(ping_idle_peers(ctx, tx, liveness));
  release->cancel();
  wait_tasks();
  EXPECT_EQ(asked->load(), 1);
  EXPECT_TRUE(held());
}

// A ping that failed (a busy machine, a lost datagram) while the peer's Hello or delta arrived keeps it.
TEST_F(PingCrowdTest, APeerHeardFromDuringAFailedPingStays) {
  for (const bool heard : {true, false}) {
    (**ctx.peer_db->try_write()).find(kLow)->last_seen = clock->now.load() - 40s;
    liveness.ping = [db = ctx.peer_db, c = clock, heard](proto::SocketAddr) -> rt::Task<Result<bool>> {
      if (heard)
        (*co_await db->write()).find(kLow)->last_seen = c->now.load() + 1s;
      co_return fail("handshake timed out");
    };
    run(ping_idle_peers(ctx, tx, liveness));
    ctx.task_tracker.close();
    run(ctx.task_tracker.wait());
    ctx.task_tracker = rt::TaskTracker();
    EXPECT_EQ(held(), heard);
  }
}

}  // namespace
}  // namespace vessiq::peer::services
