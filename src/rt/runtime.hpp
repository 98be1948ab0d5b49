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
  /// `threads` 0 means one per hardware thread.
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

/// Runs `fn` on the blocking pool of the current runtime and resumes with its value on the caller's executor.
/// An exception from `fn` is rethrown in the awaiting task.
template <class Fn>
auto spawn_blocking(Fn fn) -> Task<std::invoke_result_t<Fn>> {
  using R = std::invoke_result_t<Fn>;
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  Runtime* runtime = Runtime::current();
  if (runtime == nullptr)
    throw std::logic_error("spawn_blocking called outside a runtime");
  auto value = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                             void(std::exception_ptr, std::optional<Value>)>(
      [runtime, fn = std::move(fn)](auto handler) mutable {
        using Handler = decltype(handler);
        struct Job {
          Handler handler;
          asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
          std::exception_ptr error;
          std::optional<Value> value;
        };
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        auto job = std::make_shared<Job>(Job{std::move(handler), std::move(work), nullptr, std::nullopt});
        runtime->blocking_pool().submit([job, fn = std::move(fn)]() mutable {
          try {
            if constexpr (std::is_void_v<R>) {
              fn();
              job->value.emplace();
            } else {
              job->value.emplace(fn());
            }
          } catch (...) {
            job->error = std::current_exception();
          }
          auto executor = job->work.get_executor();
          asio::post(executor, [job]() mutable {
            auto work = std::move(job->work);
            std::move(job->handler)(job->error, std::move(job->value));
          });
        });
      },
      asio::use_awaitable);
  if constexpr (!std::is_void_v<R>)
    co_return std::move(*value);
}

}  // namespace vessiq::rt
