#pragma once

// A task tracker: counts the tasks and blocking jobs spawned through it. `wait()` completes once the tracker
// is closed and every tracked task has ended. Copies share one tracker.

#include <cstddef>
#include <memory>
#include <mutex>

#include "rt/detail/wait_list.hpp"
#include "rt/runtime.hpp"

namespace vessiq::rt {

class TaskTracker {
 public:
  TaskTracker();

  /// Spawns a detached task that counts until it ends. An escaped exception is logged like `rt::spawn`.
  void spawn(const Executor& executor, Task<void> task) const;
  /// Runs `fn` on the current runtime's blocking pool, counted until it returns.
  void spawn_blocking(std::function<void()> fn) const;

  /// Stops `wait()` from waiting for more tasks than those still running. Tasks may still be spawned.
  void close() const;
  bool is_closed() const;
  std::size_t len() const;
  /// Completes once the tracker is closed and empty.
  Task<void> wait() const;

 private:
  struct State {
    std::mutex mutex;
    std::size_t count = 0;
    bool closed = false;
    detail::WaitList waiters;
  };
  // Keeps the count up for as long as it lives.
  class Ticket {
   public:
    explicit Ticket(std::shared_ptr<State> state);
    ~Ticket();
    Ticket(Ticket&& other) noexcept = default;
    Ticket(const Ticket&) = delete;

   private:
    std::shared_ptr<State> state_;
  };

  std::shared_ptr<State> state_;
};

}  // namespace vessiq::rt
