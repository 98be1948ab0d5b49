#include "rt/io_threads.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <future>
#include <set>
#include <thread>

#include "support/rt_test_support.hpp"

namespace vessiq::rt {
namespace {

using IoThreadsTest = RtTest;

// The thread that runs handlers of `executor`, and whether it belongs to a runtime.
std::pair<std::thread::id, bool> thread_of(const Executor& executor) {
  std::promise<std::pair<std::thread::id, bool>> where;
  asio::post(executor, [&] { where.set_value({std::this_thread::get_id(), on_runtime_thread()}); });
  return where.get_future().get();
}

TEST_F(IoThreadsTest, LeasesSpreadOverContextsOfTheirOwnAndReuseTheLeastBusy) {
  const std::size_t contexts = runtime_.thread_count();
  std::vector<IoLease> leases;
  std::set<std::thread::id> threads;
  for (std::size_t i = 0; i < contexts; ++i) {
    // Through a strand, as a connection made inside a task group asks.
    leases.push_back(lease_io_context(asio::make_strand(executor())));
    const auto [thread, runtime_thread] = thread_of(leases.back().executor());
    EXPECT_TRUE(runtime_thread);
    EXPECT_NE(thread, std::this_thread::get_id());
    threads.insert(thread);
  }
  EXPECT_EQ(threads.size(), contexts);

  // With every context leased once, a released one is the least busy and takes the next lease.
  const auto released = thread_of(leases[contexts / 2].executor()).first;
  leases.erase(leases.begin() + static_cast<std::ptrdiff_t>(contexts / 2));
  const auto next = lease_io_context(executor());
  EXPECT_EQ(thread_of(next.executor()).first, released);
}

TEST_F(IoThreadsTest, TasksOnALeasedContextHandBlockingWorkToTheRuntime) {
  const IoLease lease = lease_io_context(executor());
  auto task = []() -> Task<int> { co_return co_await spawn_blocking([] { return 7; }); };
  EXPECT_EQ(asio::co_spawn(lease.executor(), task(), asio::use_future).get(), 7);
}

TEST(IoThreadsSingleTest, ARuntimeOfOneThreadLeasesItsOwn) {
  Runtime runtime(1);
  const IoLease lease = lease_io_context(runtime.executor());
  EXPECT_EQ(thread_of(lease.executor()).first, thread_of(runtime.executor()).first);
}

// What a connection keeps: its lease and a timer on the leased context.
struct Holder {
  explicit Holder(IoLease held) : lease(std::move(held)), timer(lease.executor()) {}
  IoLease lease;
  asio::steady_timer timer;
};

TEST(IoThreadsShutdownTest, StopsWithItsRuntimeWhateverHandlersStillHold) {
  auto runtime = std::make_unique<Runtime>(2);
  {
    // One holder waits on its own context; another is held by a wait on the runtime's executor.
    auto waiting = std::make_shared<Holder>(lease_io_context(runtime->executor()));
    waiting->timer.expires_after(std::chrono::hours(1));
    waiting->timer.async_wait([waiting](const std::error_code&) {});
    auto held = std::make_shared<Holder>(lease_io_context(runtime->executor()));
    held->timer.expires_after(std::chrono::hours(1));
    held->timer.async_wait([](const std::error_code&) {});
    auto runtime_wait = std::make_shared<asio::steady_timer>(runtime->executor(), std::chrono::hours(1));
    runtime_wait->async_wait([held, runtime_wait](const std::error_code&) {});
  }
  runtime.reset();  // ends without waiting for the hour; sanitizers report anything left behind
}

}  // namespace
}  // namespace vessiq::rt
