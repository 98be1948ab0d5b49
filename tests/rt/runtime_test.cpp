#include "rt/runtime.hpp"

#include <sys/resource.h>

#include <thread>

#include "rt/join.hpp"
#include "rt/race.hpp"
#include "rt/time.hpp"
#include "support/rt_test_support.hpp"
#include "support/wait.hpp"

namespace vessiq::rt {
namespace {

using RuntimeTest = RtTest;

TEST_F(RuntimeTest, BlockOnFromPlainThreadReturnsValue) {
  EXPECT_FALSE(on_runtime_thread());
  const auto value = run([]() -> Task<std::string> {
    EXPECT_TRUE(on_runtime_thread());
    co_return "done";
  }());
  EXPECT_EQ(value, "done");
}

TEST_F(RuntimeTest, SpawnBlockingRunsOffTheExecutorAndRethrows) {
  const auto thread_of_job = run([]() -> Task<std::thread::id> {
    co_return co_await spawn_blocking([] {
      EXPECT_TRUE(on_runtime_thread());
      return std::this_thread::get_id();
    });
  }());
  EXPECT_NE(thread_of_job, std::this_thread::get_id());
  EXPECT_THROW(run(spawn_blocking([]() -> int { throw std::runtime_error("disk gone"); })),
               std::runtime_error);
}

TEST_F(RuntimeTest, JoinableTaskHandsBackItsValueOrItsPanic) {
  auto value = spawn_joinable(executor(), []() -> Task<int> { co_return 42; }());
  auto panic = spawn_joinable(executor(), []() -> Task<int> {
    throw std::runtime_error("disk gone");
    co_return 0;
  }());
  EXPECT_EQ(run(value.join()).value(), 42);
  EXPECT_EQ(run(panic.join()).error().chain(), "disk gone");
}

// Coroutine bodies take what they use as parameters: a lambda's captures die with the lambda object.
// The job holds its thread until `all` jobs run at once; a pool that made one job wait for another's thread
// never gets there, and the job gives up after a bound so that the failure ends.
Task<void> job_waiting_for_all(std::atomic<int>& running, int all, std::atomic<int>& saw_all) {
  co_await spawn_blocking([&] {
    ++running;
    if (testing::wait_until([&] { return running.load() >= all; }))
      ++saw_all;
  });
}

TEST_F(RuntimeTest, SpawnBlockingTakesCallablesThatOwnMemory) {
  // A callable that owns memory, named before the co_await (see the README's coroutine rules).
  const auto size = run([]() -> Task<std::size_t> {
    auto measure = [text = std::string(200, 'x')] { return text.size(); };
    co_return co_await spawn_blocking(std::move(measure));
  }());
  EXPECT_EQ(size, 200u);
}

TEST_F(RuntimeTest, BlockingPoolGrowsForLongJobs) {
  // More long jobs than executor threads: each gets a thread of its own, so all run at once.
  constexpr int kJobs = 12;
  std::atomic<int> running{0}, saw_all{0};
  run([&]() -> Task<void> {
    std::vector<Task<void>> jobs;
    for (int i = 0; i < kJobs; ++i)
      jobs.push_back(job_waiting_for_all(running, kJobs, saw_all));
    co_await join_all(std::move(jobs));
  }());
  EXPECT_EQ(saw_all.load(), kJobs);
}

TEST_F(RuntimeTest, CatchPanicTurnsExceptionsIntoErrors) {
  const auto known = run(catch_panic([]() -> Task<Result<int>> {
    throw std::runtime_error("bad state");
    co_return 1;
  }()));
  ASSERT_FALSE(known);
  EXPECT_EQ(known.error().message(), "bad state");
  const auto unknown = run(catch_panic([]() -> Task<Result<void>> {
    throw 42;
    co_return Result<void>{};
  }()));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown panic payload");
}

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

TEST_F(RuntimeTest, IdleRuntimeUsesNoCpu) {
  run(sleep(std::chrono::milliseconds(1)));  // threads started and parked
  const double before = process_cpu_seconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LT(process_cpu_seconds() - before, 0.02);
}

}  // namespace
}  // namespace vessiq::rt
