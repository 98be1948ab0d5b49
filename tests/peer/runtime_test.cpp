#include "peer/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "log/capture.hpp"
#include "peer/supervisor.hpp"
#include "rt/race.hpp"
#include "rt/time.hpp"
#include "rt/tracker.hpp"
#include "support/record_builders.hpp"
#include "support/rt_test_support.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace vessiq::peer {
namespace {

using std::chrono::milliseconds;
constexpr std::string_view kStartup = "vessiq_peer::startup";

// Stand-in bodies take what they use as parameters (see the coroutine rules in the README).
rt::Task<Result<void>> return_at_once() {
  co_return Result<void>{};
}
// The text is taken by value so that the coroutine frame owns it; a reference to the caller's
// temporary string would dangle once the task runs.
rt::Task<Result<void>> fail_with(std::string text) {
  co_return fail("{}", text);
}
rt::Task<Result<void>> throw_something() {
  // An int is no std::exception and carries no message, hence the "unknown panic payload" that
  // PolicyTable expects.
  throw 42;
  // Never reached, but it makes this function a coroutine. Without it the throw would leave the
  // call itself, before there was a task to await.
  co_return Result<void>{};
}

// Takes what is queued now and does not wait, so call it once the senders of interest are done.
// The events are used up: a second call returns only later ones.
std::vector<std::string> events_of(EventReceiver& rx) {
  std::vector<std::string> out;
  while (auto e = rx.try_recv()) {
    if (const auto* failed = e->get_if<events::RuntimeFailed>()) {
      out.push_back(fmt::format("RuntimeFailed({}, {})", component_name(failed->component), failed->error));
    } else {
      out.push_back(std::string(e->name()));
    }
  }
  return out;
}

using SupervisorTest = rt::RtTest;

TEST_F(SupervisorTest, RestartsAfterTheDelayUntilCancelled) {
  log::ScopedCapture capture;
  auto [tx, rx] = rt::unbounded_channel<PeerEvent>();
  rt::CancellationToken shutdown;
  std::mutex mutex;
  std::vector<rt::Clock::time_point> starts;
  // A plain lambda, not a coroutine: it touches the captured locals during the call and returns
  // the task of a free function, so no coroutine frame depends on the lambda.
  ComponentBody body = [&] {
    std::lock_guard lock(mutex);
    starts.push_back(rt::Clock::now());
    // The size already counts this run, so runs 1 and 3 return normally and runs 2 and 4 fail.
    // Four runs thus show a restart after either ending.
    return starts.size() % 2 == 1 ? return_at_once() : fail_with("socket gone");
  };
  const auto runs = [&] {
    std::lock_guard lock(mutex);
    return starts.size();
  };
  run([&]() -> rt::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    rt::TaskTracker tracker;
    tracker.spawn(ex, run_component(RuntimeComponent::Discovery,
                                    RestartPolicy::restart_after(milliseconds(20)), shutdown, tx, body));
    // If the restarts stop coming, the loop gives up here and the count below fails, instead of
    // the test hanging.
    const auto deadline = rt::Clock::now() + std::chrono::seconds(20);
    while (runs() < 4 && rt::Clock::now() < deadline)
      co_await rt::sleep(milliseconds(2));
    shutdown.cancel();
    tracker.close();
    co_await tracker.wait();  // the supervisor ends within its restart delay
  }());
  ASSERT_GE(runs(), 4u);
  // Reading without the mutex is fine here, as the supervisor has ended and no body can add a
  // start. Only the lower bound is checked, because a busy machine may stretch the gaps.
  for (std::size_t i = 1; i < starts.size(); ++i)
    EXPECT_GE(starts[i] - starts[i - 1], milliseconds(20)) << i;
  EXPECT_TRUE(capture->contains(log::Level::Warn, kStartup, "Discovery exited; restarting in 20ms"));
  EXPECT_TRUE(
      capture->contains(log::Level::Error, kStartup, "Discovery failed: socket gone; restarting in 20ms"));
  EXPECT_TRUE(events_of(rx).empty());
  EXPECT_EQ(format_delay(std::chrono::seconds(5)), "5s");
}

TEST_F(SupervisorTest, PolicyTable) {
  struct Case {
    RuntimeComponent component;
    RestartPolicy policy;
    std::function<rt::Task<Result<void>>()> body;
    std::string log;
    std::vector<std::string> events;
    bool cancels;
  };
  // No row cancels the token beforehand, so each body ends unasked. Under stop_runtime even a
  // normal return counts as a failure, sends an event and cancels the token; under stop_component
  // the ending is only logged.
  const Case cases[] = {
      {RuntimeComponent::QuicServer,
       RestartPolicy::stop_runtime(),
       return_at_once,
       "QuicServer failed: component exited unexpectedly",
       {"RuntimeFailed(QuicServer, component exited unexpectedly)"},
       true},
      {RuntimeComponent::QuicServer,
       RestartPolicy::stop_runtime(),
       throw_something,
       "QuicServer failed: component panicked: unknown panic payload",
       {"RuntimeFailed(QuicServer, component panicked: unknown panic payload)"},
       true},
      {RuntimeComponent::LocalMonitor,
       RestartPolicy::stop_component(),
       [] { return fail_with("no watcher"); },
       "LocalMonitor failed: no watcher",
       {},
       false},
      {RuntimeComponent::LocalMonitor,
       RestartPolicy::stop_component(),
       return_at_once,
       "LocalMonitor exited",
       {},
       false},
  };
  for (const auto& c : cases) {
    log::ScopedCapture capture;
    auto [tx, rx] = rt::unbounded_channel<PeerEvent>();
    // Each case needs its own token: the first rows cancel theirs, and a component started on a
    // cancelled token does not run its body.
    rt::CancellationToken shutdown;
    run(run_component(c.component, c.policy, shutdown, tx, c.body));
    EXPECT_TRUE(capture->contains_text(c.log)) << c.log;
    EXPECT_EQ(events_of(rx), c.events) << c.log;
    EXPECT_EQ(shutdown.is_cancelled(), c.cancels) << c.log;
  }
}

TEST_F(SupervisorTest, QuietOnceCancelled) {
  log::ScopedCapture capture;
  auto [tx, rx] = rt::unbounded_channel<PeerEvent>();
  rt::CancellationToken shutdown;
  std::atomic<int> runs{0};
  shutdown.cancel();
  run(run_component(RuntimeComponent::QuicServer, RestartPolicy::stop_runtime(), shutdown, tx, [&runs] {
    ++runs;
    return return_at_once();
  }));
  EXPECT_EQ(runs.load(), 0);

  // A body that fails after the cancellation: no log, no event.
  rt::CancellationToken later;
  run(run_component(RuntimeComponent::Liveness, RestartPolicy::restart_after(milliseconds(1)), later, tx,
                    [later] {
                      // Cancelling inside the body puts the failure after the cancellation every
                      // time, with no reliance on timing.
                      later.cancel();
                      return fail_with("late");
                    }));
  EXPECT_TRUE(capture->records().empty());
  EXPECT_TRUE(events_of(rx).empty());
}

// A runtime whose parts are stand-ins: components wait for the token; each Goodbye stays in flight until
// `together` Goodbyes are (at most 20 s), and counts itself in `goodbyes_together` when they were.
struct StandInRuntime {
  vessiq::testing::TempDir dir;
  SharedPeerDb peer_db = make_shared_lock<PeerDb>();
  std::atomic<int> goodbyes{0};
  std::atomic<int> goodbyes_together{0};
  std::atomic<int> tracked_running{0};

  // The lambdas keep `this`, so the object must outlive the runtime that uses them. With
  // `together` at 0 a Goodbye finishes without waiting.
  RuntimeParts parts(int together) {
    RuntimeParts p;
    // Loading fails in every runtime test; the components are expected to start all the same.
    p.load_library = [](PeerCtx&, EventSender&) -> rt::Task<Result<void>> {
      return fail_with("no such folder");
    };
    auto component = [this](PeerCtx ctx, EventSender) { return tracked_component(ctx.shutdown); };
    // Four parts share one body, which is why a fully started runtime shows tracked_running at 4.
    p.quic_server = p.discovery = p.liveness = p.local_monitor = component;
    p.command_loop = [](PeerCtx& ctx, EventSender&, CommandReceiver& rx) {
      return drain_commands(ctx.shutdown, rx);
    };
    p.send_goodbye = [this, together](std::shared_ptr<const net::Network>, std::string, proto::SocketAddr) {
      return goodbye(together);
    };
    return p;
  }

  rt::Task<Result<void>> tracked_component(rt::CancellationToken token) {
    ++tracked_running;
    co_await token.cancelled();
    co_await rt::sleep(milliseconds(20));  // ends a little after the token, like a real component
    --tracked_running;
    co_return Result<void>{};
  }
  static rt::Task<Result<void>> drain_commands(rt::CancellationToken token, CommandReceiver& rx) {
    for (;;) {
      // Index 0 is the cancellation and ends the loop as a success. Index 1 is the receive: an
      // empty result means that the senders are gone and is a failure, while a command is dropped
      // and the loop goes on.
      auto next = co_await rt::race(token.cancelled(), rx.recv());
      if (next.index() == 0)
        co_return Result<void>{};
      if (!std::get<1>(next))
        co_return fail("peer command channel closed unexpectedly");
    }
  }
  rt::Task<void> goodbye(int together) {
    ++goodbyes;
    const auto deadline = rt::Clock::now() + std::chrono::seconds(20);
    while (goodbyes.load() < together && rt::Clock::now() < deadline)
      co_await rt::sleep(milliseconds(2));
    // The loop may also have ended at its deadline, so the count is checked again. Were 20
    // Goodbyes sent one by one, the first 19 would time out and only the last would see 20,
    // leaving goodbyes_together at 1.
    if (goodbyes.load() >= together)
      ++goodbyes_together;
  }
};

using PeerRuntimeTest = rt::RtTest;

TEST_F(PeerRuntimeTest, ShutdownSaysGoodbyeToAllAtOnceAndDrainsBeforeSignalling) {
  log::ScopedCapture capture;
  StandInRuntime stand_in;
  {
    // The block ends the write lock before the runtime starts and needs the table.
    auto peers = stand_in.peer_db->try_write();
    for (int i = 0; i < 20; ++i)
      (*peers)->upsert_peer(fmt::format("p{}", i), testing::addr(fmt::format("10.0.0.{}:1", i + 1).c_str()));
  }
  auto [tx, rx] = rt::unbounded_channel<PeerEvent>();
  auto handle = start_peer_system(executor(),
                                  {stand_in.dir / "games", tx, stand_in.peer_db,
                                   make_shared_lock<CatalogIds>(), nullptr, stand_in.dir / "state", nullptr},
                                  stand_in.parts(20))
                    .value();
  EXPECT_TRUE(std::filesystem::exists(stand_in.dir / "state/peer_id"));
  // Without this wait the token could be cancelled before the components run, and the zero
  // expected below would prove nothing.
  EXPECT_TRUE(vessiq::testing::wait_until([&] { return stand_in.tracked_running.load() == 4; }));

  handle.shutdown.cancel();
  run(handle.wait_stopped());
  EXPECT_EQ(stand_in.goodbyes.load(), 20);
  EXPECT_EQ(stand_in.goodbyes_together.load(), 20);  // all at once, not one after another
  EXPECT_EQ(stand_in.tracked_running.load(), 0);
  EXPECT_TRUE(capture->contains(log::Level::Error, "vessiq_peer",
                                "Failed to load initial local game database: no such folder"));
  run(handle.wait_stopped());  // at once when already stopped
}

TEST_F(PeerRuntimeTest, DroppedCommandSendersStopTheRuntimeAsAFailure) {
  log::ScopedCapture capture;
  StandInRuntime stand_in;
  auto [tx, rx] = rt::unbounded_channel<PeerEvent>();
  auto handle = start_peer_system(executor(),
                                  {stand_in.dir / "games", tx, stand_in.peer_db,
                                   make_shared_lock<CatalogIds>(), nullptr, stand_in.dir / "state", nullptr},
                                  stand_in.parts(0))
                    .value();
  // Copied before the handle is moved away, so that the stop can still be observed afterwards.
  auto stopped = handle.stopped;
  { auto dropped = std::move(handle); }  // drops the only command sender, and the handle
  // The predicate accepts no value, so the stop flag alone does not end this wait; the timeout
  // limits it to five seconds.
  run(rt::timeout(std::chrono::seconds(5), stopped.wait_for([](bool) { return false; })));
  EXPECT_TRUE(capture->contains(log::Level::Error, "vessiq_peer",
                                "Peer command loop failed: peer command channel closed unexpectedly"));
  const auto seen = events_of(rx);
  // Searched for rather than compared as a whole list, since other events may be queued as well.
  EXPECT_NE(std::ranges::find(seen, "RuntimeFailed(CommandLoop, peer command channel closed unexpectedly)"),
            seen.end());
  EXPECT_EQ(stand_in.tracked_running.load(), 0);
  // The copy of `stopped` still listens, so the stop is signalled and the dropped-handle message
  // stays out of the log. The next test keeps no such copy and expects the message.
  EXPECT_FALSE(
      capture->contains(log::Level::Debug, kStartup, "Peer runtime stopped after handle was dropped"));
}

TEST_F(PeerRuntimeTest, HandleDroppedBeforeTheStopLogsInsteadOfSignalling) {
  log::ScopedCapture capture;
  StandInRuntime stand_in;
  auto [tx, rx] = rt::unbounded_channel<PeerEvent>();
  rt::CancellationToken shutdown;
  {
    auto handle =
        start_peer_system(executor(),
                          {stand_in.dir / "games", tx, stand_in.peer_db, make_shared_lock<CatalogIds>(),
                           nullptr, stand_in.dir / "state", nullptr},
                          stand_in.parts(0))
            .value();
    shutdown = handle.shutdown;
    auto keep_sender = handle.command_sender;  // the command loop must see cancellation, not closed senders
    // The components take about 20 ms more to end, which leaves time for the handle to go at the
    // closing brace before the runtime has stopped.
    handle.shutdown.cancel();
  }
  vessiq::testing::wait_until(
      [&] { return capture->contains_text("Peer runtime stopped after handle was dropped"); });
  EXPECT_TRUE(
      capture->contains(log::Level::Debug, kStartup, "Peer runtime stopped after handle was dropped"));
}

}  // namespace
}  // namespace vessiq::peer
