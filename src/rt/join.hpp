#pragma once

// Spawned tasks that can be awaited: `spawn_joinable` starts a task on an executor and returns a handle whose
// `join` yields the task's value once it has ended, or an error whose text is the panic message when an
// exception escaped it. Dropping the handle detaches the task; it runs on.

#include <asio/co_spawn.hpp>
#include <exception>
#include <optional>
#include <utility>

#include "rt/channel.hpp"
#include "rt/runtime.hpp"

namespace vessiq::rt {

template <class T>
class JoinHandle {
 public:
  explicit JoinHandle(Receiver<Result<T>> done) : done_(std::move(done)) {}

  /// Waits until the task has ended. Safe to lose in a race; joining twice yields an error the second time.
  Task<Result<T>> join() {
    auto value = co_await done_.recv();
    if (!value)
      co_return fail(Error("task ended without a result"));
    co_return std::move(*value);
  }

 private:
  Receiver<Result<T>> done_;
};

/// Starts `task` on `executor`; its value, or its escaped exception, goes to the handle.
template <class T>
JoinHandle<T> spawn_joinable(const Executor& executor, Task<T> task) {
  static_assert(!std::is_void_v<T>, "join a Task<Result<void>> or a value");
  auto [tx, rx] = unbounded_channel<Result<T>>();
  auto body = [](Task<T> task, Sender<Result<T>> tx) -> Task<void> {
    std::optional<Result<T>> out;
    try {
      out.emplace(co_await std::move(task));
    } catch (...) {
      out.emplace(fail(Error(panic_message(std::current_exception()))));
    }
    (void)tx.send(std::move(*out));
  };
  spawn(executor, body(std::move(task), std::move(tx)));
  return JoinHandle<T>(std::move(rx));
}

}  // namespace vessiq::rt
