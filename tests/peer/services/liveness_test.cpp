/*
 * Runs the liveness passes against a peer table whose entries have been silent for a chosen time,
 * with a fake clock and ping functions that answer without a network. The ping pass starts a task
 * for each idle peer, and a failed ping removes its peer; the stale pass removes peers by their
 * silence alone. Removals report through the event channel and end in a check that stops downloads
 * no remaining peer can serve. Tests therefore fill the table, run a pass, wait for the ping tasks
 * where there are some, and then drain the events and compare their order.
 */
#include "peer/services/liveness.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "log/capture.hpp"
#include "peer/services/removal.hpp"
#include "services_support.hpp"
#include "support/operations_probe.hpp"
#include "support/wait.hpp"

namespace vessiq::peer::services {
namespace {

using Probe = OperationRegistryProbe;

using namespace std::chrono_literals;
using testing::addr;
using testing::drain;
using testing::names;

// `tx` and `rx` refer into `channel`, which must stay declared before them. The clock is shared
// because the callbacks made from it keep their own copy of the pointer.
struct LivenessTest : rt::RtTest {
  PeerCtx ctx = testing::make_ctx();
  std::pair<EventSender, EventReceiver> channel = rt::unbounded_channel<PeerEvent>();
  EventSender& tx = channel.first;
  EventReceiver& rx = channel.second;
  std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
  // Guards `pinged`, which ping tasks append to. Tests read it without the lock only after
  // wait_tasks().
  std::mutex mutex;
  std::vector<proto::SocketAddr> pinged;

  // A peer silent for `silent` at the fake clock's now.
  void add_peer(const std::string& id, const char* address, rt::Duration silent,
                std::vector<std::string> ready_games = {}) {
    auto db = ctx.peer_db->try_write();
    ASSERT_TRUE(db);
    (**db).upsert_peer(id, addr(address));
    auto* entry = (**db).find(id);
    // Set after the upsert, which stamps its own time. A negative `silent` puts last_seen ahead of
    // the clock: -5s gives now + 5s.
    entry->last_seen = clock->now.load() - silent;
    for (auto& g : ready_games)
      entry->games[g] = testing::summary(g, db::Availability::Ready);
  }
  // Leaves the timing at its defaults, so a test that needs other intervals sets them on the
  // result. The ping function notes the address before it answers, so failed pings are recorded as
  // well.
  LivenessParts parts(std::function<Result<bool>(proto::SocketAddr)> answer) {
    LivenessParts p;
    p.now = [c = clock] { return (*c)(); };
    // A lambda coroutine keeps its captures in the closure and not in its own frame, so the
    // function object must outlive each ping started from it. It also points at the fixture, which
    // must not go away while a ping runs.
    p.ping = [this, answer](proto::SocketAddr a) -> rt::Task<Result<bool>> {
      {
        std::lock_guard lock(mutex);
        pinged.push_back(a);
      }
      co_return answer(a);
    };
    return p;
  }
  // Waits for every ping task started so far.
  void wait_tasks() {
    ctx.task_tracker.close();
    run(ctx.task_tracker.wait());
  }
  // The ids in the table once its lock is free (a ping task may hold it for a moment).
  std::set<std::string> peer_ids() {
    for (;;) {
      if (auto table = ctx.peer_db->try_read()) {
        // The ids are copied out, so the caller holds no lock and no reference into the table
        // afterwards.
        std::set<std::string> ids;
        for (const auto& [id, e] : (**table).peers())
          ids.insert(id);
        return ids;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
};

TEST_F(LivenessTest, PingPassPingsAtExactlyTheIdleThresholdAndNotJustBelow) {
  add_peer("below", "10.0.0.1:1", 30s - 1ns);
  add_peer("exact", "10.0.0.2:1", 30s);
  add_peer("future", "10.0.0.3:1", -5s);  // last_seen later than now: no silence
  // Past the 90s timeout too, yet it is pinged like the others: this pass looks only at the idle
  // threshold.
  add_peer("long", "10.0.0.4:1", 95s);
  auto p = parts([](proto::SocketAddr) { return Result<bool>(true); });
  run(ping_idle_peers(ctx, tx, p));
  // The pass only starts the pings, so neither `pinged` nor last_seen is settled before this wait.
  wait_tasks();
  // The tasks may finish in any order, hence a set.
  std::set<std::string> got;
  for (const auto& a : pinged)
    got.insert(a.to_string());
  EXPECT_EQ(got, (std::set<std::string>{"10.0.0.2:1", "10.0.0.4:1"}));
  // A Pong refreshes last_seen to the clock's now.
  EXPECT_EQ((**ctx.peer_db->try_read()).find("exact")->last_seen, clock->now.load());
  EXPECT_TRUE(drain(rx).empty());
}

TEST_F(LivenessTest, StalePassKeepsExactlyTheTimeoutAndRemovesOneNanosecondMore) {
  log::ScopedCapture capture;
  add_peer("exact", "10.0.0.2:1", 90s);
  add_peer("over", "10.0.0.3:40001", 90s + 1ns);
  add_peer("fresh", "10.0.0.4:1", 0s);
  auto p = parts([](proto::SocketAddr) { return Result<bool>(true); });
  // The comparison is strict: a silence of exactly 90s stays and one nanosecond more goes. The
  // removal happens inside the pass, so no wait is needed before checking.
  run(remove_stale_peers(ctx, tx, p));
  EXPECT_EQ(peer_ids(), (std::set<std::string>{"exact", "fresh"}));
  EXPECT_TRUE(capture->contains(log::Level::Info, "vessiq_peer::services::liveness",
                                "Removed stale peer: 10.0.0.3:40001"));
  EXPECT_EQ(names(drain(rx)), (std::vector<std::string>{"PeerLost", "PeerCountUpdated", "ListGames"}));
}

// The game list is published only after a removal, so idle sweeps of an empty table stay silent.
TEST_F(LivenessTest, EmptyTableSendsNothing) {
  auto p = parts([](proto::SocketAddr) { return Result<bool>(true); });
  run(ping_idle_peers(ctx, tx, p));
  run(remove_stale_peers(ctx, tx, p));
  wait_tasks();
  EXPECT_TRUE(pinged.empty());
  EXPECT_TRUE(drain(rx).empty());
}

TEST_F(LivenessTest, TwoStalePeersGiveTwoRemovalsThenOneGameListAndOneDownloadCheck) {
  add_peer("a", "10.0.0.1:1", 100s, {"g"});
  add_peer("b", "10.0.0.2:1", 100s, {"g"});
  // Copies of a token share one state, so this one shows the cancellation of the registered
  // download.
  rt::CancellationToken download;
  auto registered = run(ctx.operations->begin_download(tx, "g", download));
  // Drops what registering the download sent, leaving only the events of the removals.
  drain(rx);
  auto p = parts([](proto::SocketAddr) { return Result<bool>(true); });
  // Both peers offer "g", so the download loses its last source only when the second is gone.
  // Checking once after both removals gives one ListGames and one DownloadGameFilesAllPeersGone.
  run(remove_stale_peers(ctx, tx, p));
  EXPECT_EQ(names(drain(rx)),
            (std::vector<std::string>{"PeerLost", "PeerCountUpdated", "PeerLost", "PeerCountUpdated",
                                      "ListGames", "DownloadGameFilesAllPeersGone"}));
  EXPECT_TRUE(download.is_cancelled());
  // No task finishes this download, so the guard is disarmed by hand; left armed, it would do its
  // own cleanup when `registered` is destroyed.
  registered->guard.disarm();
}

TEST_F(LivenessTest, RunSweepsAtOnceAndEndsQuietlyAtTheToken) {
  log::ScopedCapture capture;
  add_peer("silent", "10.0.0.1:1", 200s);
  auto p = parts([](proto::SocketAddr) { return Result<bool>(false); });
  // A short interval keeps the test quick. The start line prints whole seconds, so 20ms shows
  // there as 0s.
  p.timing = {20ms, 30s, 90s};
  // Stops the service once the peer is gone (or after a bound, and then the check below fails).
  auto stopper = [](PeerCtx c) -> rt::Task<void> {
    // The bound uses the real clock, since nothing advances the fake one.
    const auto deadline = rt::Clock::now() + 20s;
    while (rt::Clock::now() < deadline && !(co_await c.peer_db->read())->peers().empty())
      co_await rt::sleep(2ms);
    // Reached on success and on timeout alike, because run_liveness returns only once the token is
    // cancelled.
    c.shutdown.cancel();
  };
  rt::spawn(executor(), stopper(ctx));
  auto result = run(run_liveness(ctx, tx, p));
  EXPECT_TRUE(result);
  EXPECT_TRUE(capture->contains(log::Level::Info, "vessiq_peer::services::liveness",
                                "Starting ping service (0s interval, 30s idle threshold, 90s timeout)"));
  EXPECT_TRUE(peer_ids().empty());  // removed in the first sweep
  // A ping started by a sweep may still be running, and it writes to the fixture's members, so it
  // must end before they are destroyed.
  wait_tasks();
}

TEST_F(LivenessTest, StartLineWithTheRealIntervals) {
  log::ScopedCapture capture;
  // Cancelled beforehand, so the service logs its start line and returns without a second task to
  // stop it.
  ctx.shutdown.cancel();
  EXPECT_TRUE(run(run_liveness(ctx, tx, parts([](proto::SocketAddr) { return Result<bool>(true); }))));
  EXPECT_TRUE(capture->contains(log::Level::Info, "vessiq_peer::services::liveness",
                                "Starting ping service (20s interval, 30s idle threshold, 90s timeout)"));
}

// The download: on cancellation it deletes its files until told to finish, then clears its own state.
rt::Task<void> download_task(PeerCtx c, EventSender t, DownloadRun run,
                             std::shared_ptr<std::atomic<bool>> deleting, rt::CancellationToken finish) {
  co_await run.token.cancelled();
  *deleting = true;
  // Holds the task in its deleting phase for as long as the test wants to look at it.
  co_await finish.cancelled();
  // Both entries are cleared by hand before the guard is disarmed. If the task ended earlier, the
  // guard would still be armed to clean up.
  co_await c.operations->cleanup_download_state("g");
  co_await c.operations->cleanup_operation_state(t, "g");
  run.guard.disarm();
}

// The removal order, with the download check: the operation entry stays until the download task ends.
TEST_F(LivenessTest, PingFailureRemovalOrderAndTheGameStaysBusyUntilTheDownloadEnds) {
  log::ScopedCapture capture;
  // 40s is idle but far below the 90s timeout, so the removal below comes from the failed ping and
  // not from staleness.
  add_peer("only", "10.0.0.7:4000", 40s, {"g"});
  rt::CancellationToken download;
  auto registered = run(ctx.operations->begin_download(tx, "g", download));
  ASSERT_TRUE(registered);
  drain(rx);
  auto deleting = std::make_shared<std::atomic<bool>>(false);
  rt::CancellationToken finish;
  // A tracker of its own, so the download can be waited for apart from the ping tasks in the
  // context's tracker.
  rt::TaskTracker downloads;
  downloads.spawn(executor(), download_task(ctx, tx, std::move(*registered), deleting, finish));

  // The ping task is run directly instead of through the pass, so when this returns the removal
  // and the download check are done and the events can be drained at once.
  run(ping_peer_task("only", addr("10.0.0.7:4000"), ctx.shutdown, ctx.peer_db, ctx.operations, tx,
                     parts([](proto::SocketAddr) { return Result<bool>(false); }).ping,
                     [c = clock] { return (*c)(); }));
  EXPECT_TRUE(download.is_cancelled());
  EXPECT_TRUE(capture->contains(log::Level::Warn, "vessiq_peer::services::liveness",
                                "Peer 10.0.0.7:4000 failed ping check"));
  EXPECT_TRUE(capture->contains(log::Level::Info, "vessiq_peer::services::liveness",
                                "Removed stale peer: 10.0.0.7:4000"));
  auto events = drain(rx);
  // ActiveOperationsChanged is absent here: the download has been cancelled, but its operation
  // entry is still in place.
  ASSERT_EQ(names(events), (std::vector<std::string>{"PeerLost", "PeerCountUpdated", "ListGames",
                                                     "DownloadGameFilesAllPeersGone"}));
  EXPECT_EQ(events[0].get_if<events::PeerLost>()->addr, addr("10.0.0.7:4000"));
  EXPECT_EQ(events[1].get_if<events::PeerCountUpdated>()->count, 0u);
  EXPECT_EQ(events[3].get_if<events::DownloadGameFilesAllPeersGone>()->id, "g");

  // While the cancelled download still deletes, the game is still busy: no second operation can start.
  EXPECT_TRUE(vessiq::testing::wait_until([&] { return deleting->load(); }));
  // The task is parked until `finish` is cancelled and holds no lock meanwhile, so the try_read
  // succeeds.
  EXPECT_EQ((**Probe::operations(*ctx.operations).try_read()).count("g"), 1u);
  finish.cancel();
  downloads.close();
  run(downloads.wait());
  EXPECT_TRUE((**Probe::operations(*ctx.operations).try_read()).empty());
  auto after = drain(rx);
  ASSERT_EQ(names(after), std::vector<std::string>{"ActiveOperationsChanged"});
  EXPECT_TRUE(after[0].get_if<events::ActiveOperationsChanged>()->operations.empty());
  EXPECT_FALSE(capture->contains_text("Operation guard is cleaning up"));
}

TEST_F(LivenessTest, PingErrorRemovesWithTheErrorReasonAndASecondFailureDoesNothing) {
  log::ScopedCapture capture;
  add_peer("p", "10.0.0.8:1", 40s);
  // A ping that returns an error is told apart from one that answers false: it is logged at Error
  // level and removes the peer with another reason.
  auto p = parts([](proto::SocketAddr) -> Result<bool> { return fail("connection refused"); });
  run(ping_idle_peers(ctx, tx, p));
  // Depending on timing, this pass finds the peer still listed and pings it again, or finds it
  // already gone. Either way just one removal may be reported.
  run(ping_idle_peers(ctx, tx, p));  // two pings of the same peer
  wait_tasks();
  EXPECT_TRUE(capture->contains(log::Level::Error, "vessiq_peer::services::liveness",
                                "Failed to ping peer 10.0.0.8:1: connection refused"));
  EXPECT_TRUE(capture->contains(log::Level::Info, "vessiq_peer::services::liveness",
                                "Removed peer due to ping error: 10.0.0.8:1"));
  // One removal's events only.
  EXPECT_EQ(names(drain(rx)), (std::vector<std::string>{"PeerLost", "PeerCountUpdated", "ListGames"}));
}

TEST_F(LivenessTest, PingEndsQuietlyAtTheToken) {
  log::ScopedCapture capture;
  add_peer("p", "10.0.0.9:1", 40s);
  PingExchange never = [](proto::SocketAddr) -> rt::Task<Result<bool>> {
    // Were the wait not cut short, the answer would be false and the peer would be removed.
    // Finding "p" still in the table shows that a cancelled ping does not count as a failed one.
    co_await rt::sleep(10s);
    co_return false;
  };
  auto token = ctx.shutdown;
  auto stopper = [](rt::CancellationToken t) -> rt::Task<void> {
    co_await rt::sleep(50ms);
    t.cancel();
  };
  rt::spawn(executor(), stopper(token));
  run(ping_peer_task("p", addr("10.0.0.9:1"), ctx.shutdown, ctx.peer_db, ctx.operations, tx, never,
                     [c = clock] { return (*c)(); }));
  EXPECT_EQ(peer_ids(), std::set<std::string>{"p"});
  EXPECT_TRUE(drain(rx).empty());
  EXPECT_FALSE(capture->contains_text("ping"));
}

// Downloads whose game a peer still offers, and operations of other kinds, are left alone; a Downloading
// entry whose task has ended, or that has none, goes at once with one publication.
TEST_F(LivenessTest, DownloadsWithoutAPeerAreStoppedAndTaskLessEntriesGoAtOnce) {
  add_peer("keeper", "10.0.0.1:1", 0s, {"offered"});
  auto ops = Probe::operations(*ctx.operations).try_write();
  (**ops)["offered"] = OperationKind::Downloading;
  (**ops)["installing"] = OperationKind::Installing;
  (**ops)["nohandle"] = OperationKind::Downloading;
  (**ops)["ended"] = OperationKind::Downloading;
  // Releases the write lock, which the function under test needs.
  ops.reset();
  rt::CancellationToken offered, installing, ended;
  // Stands for a live task: a download entry holding it counts as running, while an empty one in
  // its place means the task has ended.
  auto running = std::make_shared<const int>(0);
  {
    auto downloads = Probe::downloads(*ctx.operations).try_write();
    (**downloads)["offered"] = ActiveDownload{offered, running};
    (**downloads)["installing"] = ActiveDownload{installing, running};
    (**downloads)["ended"] = ActiveDownload{ended, {}};  // its task is gone and left its entries
  }
  // "offered" is kept because "keeper" has it, and "installing" because its kind is not
  // Downloading. "nohandle" and "ended" have no running task to clear their entries, so this call
  // erases them itself.
  run(fail_downloads_without_peers(ctx.peer_db, ctx.operations, tx));
  EXPECT_FALSE(offered.is_cancelled());
  EXPECT_FALSE(installing.is_cancelled());
  EXPECT_TRUE(ended.is_cancelled());
  EXPECT_EQ(**Probe::operations(*ctx.operations).try_read(),
            (ActiveOperationsMap{{"offered", OperationKind::Downloading},
                                 {"installing", OperationKind::Installing}}));
  auto events = drain(rx);
  // "nohandle" is dropped without an AllPeersGone event of its own. One ActiveOperationsChanged
  // covers both removals and carries the two operations left of four.
  ASSERT_EQ(names(events),
            (std::vector<std::string>{"DownloadGameFilesAllPeersGone", "ActiveOperationsChanged"}));
  EXPECT_EQ(events[0].get_if<events::DownloadGameFilesAllPeersGone>()->id, "ended");
  EXPECT_EQ(events[1].get_if<events::ActiveOperationsChanged>()->operations.size(), 2u);
}

// An unknown id is an ordinary case, since two failed pings can race for one peer. The later one
// finds nothing to remove, so it must neither log nor send events.
TEST_F(LivenessTest, RemovePeerOfAnUnknownIdDoesNothing) {
  log::ScopedCapture capture;
  EXPECT_FALSE(run(remove_peer(ctx.peer_db, tx, "nobody", std::string(kRemovedStalePeer))));
  run(handle_ping_failure("nobody", ctx.peer_db, ctx.operations, tx, std::string(kRemovedStalePeer)));
  EXPECT_TRUE(drain(rx).empty());
  EXPECT_TRUE(capture->records().empty());
}

}  // namespace
}  // namespace vessiq::peer::services
