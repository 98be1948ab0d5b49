#pragma once

// The asynchronous runtime: a multi-threaded executor for tasks (`asio::awaitable` coroutines) and a growing
// pool of threads for blocking work (file I/O, long-running workers). Tasks must not block; they hand
// blocking work to `spawn_blocking`.

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "util/error.hpp"

namespace vessiq::rt {

using Executor = asio::any_io_executor;
template <class T = void>
using Task = asio::awaitable<T>;

/// The processors this process may run on (its CPU affinity): more busy threads than that only trade places.
std::size_t usable_processors();

/// Threads for blocking jobs. A job gets an idle thread or a new one; a thread that stays idle for a while
/// ends. Jobs never wait for each other, so a job may hold its thread for as long as it runs.
class BlockingPool {
 public:
  /// `owner` is what `Runtime::current()` reports on the pool's threads.
  explicit BlockingPool(class Runtime* owner = nullptr,
                        std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
  ~BlockingPool();  // waits for running jobs; queued jobs still run
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void submit(std::function<void()> job);
  std::size_t thread_count() const;

 private:
  void worker();

  class Runtime* const owner_;
  const std::chrono::milliseconds idle_timeout_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable all_done_;
  std::deque<std::function<void()>> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

/// The executor threads plus the blocking pool. Destroying the runtime stops the executor and joins its
/// threads; tasks still pending are destroyed without running further.
class Runtime {
 public:
  /// `threads` 0 means one per processor the process may run on (its CPU affinity).
  explicit Runtime(std::size_t threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() { return context_.get_executor(); }
  BlockingPool& blocking_pool() { return pool_; }
  std::size_t thread_count() const { return threads_.size(); }

  /// The runtime whose executor thread or blocking thread calls this, or null on any other thread.
  static Runtime* current();

  /// Runs a task to its end from a thread that is not one of this runtime's, and returns its value.
  /// An exception that escapes the task is rethrown here.
  template <class T>
  T block_on(Task<T> task) {
    return asio::co_spawn(executor(), std::move(task), asio::use_future).get();
  }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  BlockingPool pool_;
  std::vector<std::thread> threads_;
};

/// Whether the calling thread belongs to some runtime.
inline bool on_runtime_thread() {
  return Runtime::current() != nullptr;
}

/// The text of an escaped exception: its `what()`, or "unknown panic payload" when it is not a
/// std::exception.
std::string panic_message(const std::exception_ptr& error);

/// Runs a task that returns a `Result` and turns an exception escaping it into a failed result whose text is
/// `panic_message` of the exception.
template <class T>
Task<Result<T>> catch_panic(Task<Result<T>> task) {
  std::exception_ptr error;
  try {
    co_return co_await std::move(task);
  } catch (...) {
    error = std::current_exception();
  }
  co_return fail(Error(panic_message(error)));
}

/// Starts a detached task. An exception escaping it is logged (target "vessiq_rt") and goes no further.
void spawn(const Executor& executor, Task<void> task);

namespace detail {
template <class R>
struct BlockingSignature {
  using type = void(std::exception_ptr, R);
};
template <>
struct BlockingSignature<void> {
  using type = void(std::exception_ptr);
};
}  // namespace detail

/// Runs `fn` on the blocking pool of the current runtime and resumes with its value on the caller's executor.
/// An exception from `fn` is rethrown in the awaiting task. The value type must be default-constructible.
template <class Fn>
Task<std::invoke_result_t<Fn>> spawn_blocking(Fn fn) {
  using R = std::invoke_result_t<Fn>;
  static_assert(std::is_void_v<R> || std::is_default_constructible_v<R>);
  using Signature = typename detail::BlockingSignature<R>::type;
  // The initiation object may be copied bitwise by g++ 12's coroutine lowering (see README, "Tasks"), so it
  // holds only trivially destructible captures; the job takes ownership of the callable.
  auto* raw_fn = new Fn(std::move(fn));
  return asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(
      [raw_fn](auto handler) {
        std::shared_ptr<Fn> shared_fn(raw_fn);
        Runtime* runtime = Runtime::current();
        if (runtime == nullptr)
          throw std::logic_error("spawn_blocking awaited outside a runtime");
        using Handler = decltype(handler);
        struct Job {
          Handler handler;
          asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
        };
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        auto job = std::make_shared<Job>(Job{std::move(handler), std::move(work)});
        runtime->blocking_pool().submit([job, shared_fn] {
          std::exception_ptr error;
          std::conditional_t<std::is_void_v<R>, std::monostate, R> value{};
          try {
            if constexpr (std::is_void_v<R>) {
              (*shared_fn)();
            } else {
              value = (*shared_fn)();
            }
          } catch (...) {
            error = std::current_exception();
          }
          auto executor = job->work.get_executor();
          asio::post(executor, [job, error, value = std::move(value)]() mutable {
            auto work = std::move(job->work);
            if constexpr (std::is_void_v<R>) {
              std::move(job->handler)(error);
            } else {
              std::move(job->handler)(error, std::move(value));
            }
          });
        });
      },
      asio::use_awaitable);
}

}  // namespace vessiq::rt
