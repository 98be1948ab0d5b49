/*
 * Exercises the coroutine read-write lock and the mutex: exclusion, the order in which waiters are
 * served, and the removal of a waiter that gave up. Small helper tasks take a lock, act, and
 * release it when their guard is destroyed. The ordering tests first hold a guard themselves, let
 * other work queue behind it, then release it and wait for the tasks before looking at the
 * protected value.
 */
#include "rt/sync.hpp"

#include "rt/cancel.hpp"
#include "rt/race.hpp"
#include "rt/tracker.hpp"
#include "support/rt_test_support.hpp"

namespace vessiq::rt {
namespace {

using SyncTest = RtTest;

// Coroutine bodies take what they use as parameters: a lambda's captures die with the lambda object.
Task<void> append_under_write(RwLock<std::vector<std::string>>& lock, std::string text) {
  auto w = co_await lock.write();
  w->push_back(std::move(text));
}

Task<void> expect_size_under_read(RwLock<std::vector<std::string>>& lock, std::size_t size) {
  auto r = co_await lock.read();
  EXPECT_EQ(r->size(), size);
}

Task<void> append_under_mutex(Mutex<std::vector<int>>& mutex, int value) {
  auto g = co_await mutex.lock();
  g->push_back(value);
}

Task<void> increment(RwLock<int>& counter, int times) {
  for (int i = 0; i < times; ++i) {
    auto w = co_await counter.write();
    ++*w;
  }
}

TEST_F(SyncTest, WriterWaitsForReadersAndHoldsBackLaterReaders) {
  RwLock<std::vector<std::string>> lock;
  auto order = run([&]() -> Task<std::vector<std::string>> {
    auto first_reader = co_await lock.read();
    EXPECT_FALSE(lock.try_write());

    auto ex = co_await asio::this_coro::executor;
    TaskTracker tracker;
    tracker.spawn(ex, append_under_write(lock, "writer"));
    // The pauses fix the arrival order; without them the reader could ask for the lock before the
    // writer and see size 0.
    co_await sleep(std::chrono::milliseconds(10));       // the writer is queued now
    tracker.spawn(ex, expect_size_under_read(lock, 1));  // came after the writer, so sees its change
    co_await sleep(std::chrono::milliseconds(10));
    // The queued writer has not touched the data while this guard is held.
    EXPECT_TRUE(first_reader->empty());
    { auto released = std::move(first_reader); }
    // The first guard had to be released before this wait: the writer waits for that guard, and
    // the tracker waits for the writer.
    tracker.close();
    co_await tracker.wait();
    co_return *co_await lock.read();
  }());
  EXPECT_EQ(order, std::vector<std::string>{"writer"});
}

TEST_F(SyncTest, CancelledWriterLetsQueuedReadersIn) {
  RwLock<int> lock(5);
  const int seen = run([&]() -> Task<int> {
    // Held to the end of the coroutine, so the write attempt below can end only by its timeout.
    auto reader = co_await lock.read();
    // The writer queues behind the reader and then times out; a reader queued after it must not stay stuck.
    const auto wrote = co_await timeout(std::chrono::milliseconds(20), lock.write());
    EXPECT_FALSE(wrote.has_value());
    // The bound makes a reader stuck behind the abandoned writer show up as an empty result
    // instead of a hang.
    auto second = co_await timeout(std::chrono::seconds(5), lock.read());
    EXPECT_TRUE(second.has_value());
    co_return **second;
  }());
  EXPECT_EQ(seen, 5);
  // Succeeds only if both readers and the cancelled writer left nothing held.
  EXPECT_TRUE(lock.try_write());
}

TEST_F(SyncTest, MutexHandsOverInArrivalOrder) {
  Mutex<std::vector<int>> mutex;
  const auto order = run([&]() -> Task<std::vector<int>> {
    auto ex = co_await asio::this_coro::executor;
    TaskTracker tracker;
    {
      // Keeps all eight tasks waiting until the block ends, so the order of the values shows the
      // order of the handover and not that of the task starts.
      auto held = co_await mutex.lock();
      for (int i = 0; i < 8; ++i) {
        tracker.spawn(ex, append_under_mutex(mutex, i));
        co_await sleep(std::chrono::milliseconds(2));  // queue them one after another
      }
    }
    tracker.close();
    co_await tracker.wait();
    co_return *co_await mutex.lock();
  }());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(SyncTest, ManyTasksIncrementUnderWriteLock) {
  RwLock<int> counter(0);
  run([&]() -> Task<void> {
    std::vector<Task<void>> tasks;
    for (int t = 0; t < 16; ++t)
      tasks.push_back(increment(counter, 200));
    co_await join_all(std::move(tasks));
  }());
  // The counter is a plain int, so overlapping increments could lose updates and leave it below
  // 3200.
  EXPECT_EQ(**counter.try_read(), 16 * 200);
}

}  // namespace
}  // namespace vessiq::rt
