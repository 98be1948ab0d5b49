/*
 * Runs coroutine tasks on the threads of one `io_context` and blocking jobs on a pool that grows
 * on demand. Threads started here record their runtime in a thread-local, which `Runtime::current`
 * returns and `spawn_blocking` uses to find the pool. Teardown joins the executor threads, then
 * the I/O context threads, and the pool waits for its own threads last, when it is destroyed as a
 * member.
 */
#include "rt/runtime.hpp"

#include <sched.h>

#include <algorithm>
#include <typeinfo>

#include "log/log.hpp"
#include "rt/detail/current.hpp"
#include "rt/io_threads.hpp"

namespace vessiq::rt {

namespace {
thread_local Runtime* current_runtime = nullptr;
}  // namespace

std::size_t usable_processors() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<std::size_t>(CPU_COUNT(&set));
  // `hardware_concurrency` may return 0 when the count is unknown, so the result is kept at 1 or
  // more.
  return std::max(1u, std::thread::hardware_concurrency());
}

BlockingPool::BlockingPool(Runtime* owner, std::chrono::milliseconds idle_timeout)
    : owner_(owner), idle_timeout_(idle_timeout) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  // Workers are detached, so this count is what shows that none still uses the pool.
  all_done_.wait(lock, [&] { return threads_ == 0; });
}

void BlockingPool::submit(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  // A notified thread stays in `idle_` until it wakes, so the queue length is compared too: with
  // one idle thread, a second quick submit sees 1 >= 2 fail and starts a thread.
  if (idle_ >= jobs_.size()) {
    wake_.notify_one();
    return;
  }
  ++threads_;
  std::thread([this] { worker(); }).detach();
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

void BlockingPool::worker() {
  current_runtime = owner_;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (jobs_.empty()) {
      if (stopping_)
        break;
      ++idle_;
      // The result is the predicate's value, so a job queued just as the timeout expires is still
      // picked up.
      const bool woken = wake_.wait_for(lock, idle_timeout_, [&] { return !jobs_.empty() || stopping_; });
      --idle_;
      if (!woken)
        break;
      continue;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // release what the job holds before the pool may be destroyed
    lock.lock();
  }
  --threads_;
  // Notify under the lock: the pool may be destroyed as soon as the waiter sees the count reach zero.
  all_done_.notify_all();
}

void detail::enter_runtime(Runtime* runtime) {
  current_runtime = runtime;
}

Runtime::Runtime(std::size_t threads)
    : context_(static_cast<int>(threads == 0 ? usable_processors() : threads)),
      work_(asio::make_work_guard(context_)),
      pool_(this) {
  const std::size_t count = threads == 0 ? usable_processors() : threads;
  // Comes before the threads start, because a lease taken without it would create a default
  // `IoConfig` with no runtime.
  detail::provide_io_contexts(context_, count, this);
  for (std::size_t i = 0; i < count; ++i) {
    threads_.emplace_back([this] {
      current_runtime = this;
      context_.run();
    });
  }
}

Runtime::~Runtime() {
  work_.reset();
  context_.stop();
  for (auto& t : threads_)
    t.join();
  // Before the blocking pool goes: tasks on the I/O contexts may still hand it work.
  detail::stop_io_contexts(context_);
}

Runtime* Runtime::current() {
  return current_runtime;
}

std::string panic_message(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown panic payload";
  }
}

void spawn(const Executor& executor, Task<void> task) {
  asio::co_spawn(executor, std::move(task), [](std::exception_ptr error) {
    if (error)
      log::error("vessiq_rt", "Task failed: {}", panic_message(error));
  });
}

}  // namespace vessiq::rt
