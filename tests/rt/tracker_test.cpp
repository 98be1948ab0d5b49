/*
 * Checks when a task tracker's wait may end: the tracker must be closed and its count of tasks
 * must be back at zero. Coroutine tasks and blocking jobs are counted alike, and a task that ends
 * by an exception is counted off too, with the exception going to the log.
 */
#include "rt/tracker.hpp"

#include <atomic>

#include "log/capture.hpp"
#include "rt/cancel.hpp"
#include "rt/race.hpp"
#include "support/rt_test_support.hpp"
#include "support/wait.hpp"

namespace vessiq::rt {
namespace {

using TrackerTest = RtTest;

Task<void> wait_then_count(CancellationToken release, std::atomic<int>& finished) {
  co_await release.cancelled();
  ++finished;
}

TEST_F(TrackerTest, WaitEndsOnlyAfterCloseAndAfterTheLastTask) {
  TaskTracker tracker;
  CancellationToken release_async, release_blocking;
  std::atomic<int> finished{0};

  tracker.spawn(executor(), wait_then_count(release_async, finished));
  // The coroutine awaits nothing; it is there so that spawn_blocking is called on a runtime
  // thread.
  run([&]() -> Task<void> {
    tracker.spawn_blocking([&] {
      while (!release_blocking.is_cancelled())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ++finished;
    });
    co_return;
  }());
  EXPECT_EQ(tracker.len(), 2u);

  // False means that the wait was still pending after 30 ms and was cancelled.
  const auto waits = [&] { return run(timeout(std::chrono::milliseconds(30), tracker.wait())).has_value(); };
  EXPECT_FALSE(waits());  // open, two running
  release_async.cancel();
  release_blocking.cancel();
  ASSERT_TRUE(testing::wait_until([&] { return tracker.len() == 0; }));
  EXPECT_EQ(finished.load(), 2);
  EXPECT_FALSE(waits());  // empty, but still open
  tracker.close();
  EXPECT_TRUE(waits());
  EXPECT_EQ(tracker.len(), 0u);
}

TEST_F(TrackerTest, EscapedExceptionIsLoggedAndStillCounted) {
  log::ScopedCapture capture;
  TaskTracker tracker;
  tracker.spawn(executor(), []() -> Task<void> {
    throw std::runtime_error("boom");
    co_return;
  }());
  // Had the throwing task stayed counted, the wait after this would never end.
  tracker.close();
  run(tracker.wait());
  EXPECT_EQ(tracker.len(), 0u);
  EXPECT_TRUE(capture->contains(log::Level::Error, "vessiq_rt", "Task failed: boom"));
}

}  // namespace
}  // namespace vessiq::rt
