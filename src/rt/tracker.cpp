/*
 * Counts running tasks and blocking jobs in one mutex-guarded state that copies of a tracker
 * share. Each spawn makes a ticket that raises the count, and the ticket's end lowers it.
 * Whichever comes last, close() or the end of the final ticket, wakes the coroutines suspended in
 * wait().
 */
#include "rt/tracker.hpp"

#include <asio/use_awaitable.hpp>

#include "log/log.hpp"

namespace vessiq::rt {

TaskTracker::Ticket::Ticket(std::shared_ptr<State> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  ++state_->count;
}

TaskTracker::Ticket::~Ticket() {
  // A moved-from ticket holds no state and must not lower the count a second time.
  if (!state_)
    return;
  std::lock_guard lock(state_->mutex);
  if (--state_->count == 0 && state_->closed)
    state_->waiters.wake_all();
}

TaskTracker::TaskTracker() : state_(std::make_shared<State>()) {}

void TaskTracker::spawn(const Executor& executor, Task<void> task) const {
  // The ticket exists before the coroutine can run, so a started task is never missing from the
  // count.
  asio::co_spawn(executor, std::move(task),
                 [ticket = std::make_shared<Ticket>(state_)](std::exception_ptr error) {
                   if (error)
                     log::error("vessiq_rt", "Task failed: {}", panic_message(error));
                 });
}

void TaskTracker::spawn_blocking(std::function<void()> fn) const {
  Runtime* runtime = Runtime::current();
  if (runtime == nullptr)
    throw std::logic_error("spawn_blocking called outside a runtime");
  runtime->blocking_pool().submit([ticket = std::make_shared<Ticket>(state_), fn = std::move(fn)] {
    try {
      fn();
    } catch (...) {
      log::error("vessiq_rt", "Blocking job failed: {}", panic_message(std::current_exception()));
    }
  });
}

void TaskTracker::close() const {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  if (state_->count == 0)
    state_->waiters.wake_all();
}

bool TaskTracker::is_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

std::size_t TaskTracker::len() const {
  std::lock_guard lock(state_->mutex);
  return state_->count;
}

Task<void> TaskTracker::wait() const {
  // The coroutine's own reference keeps the mutex and wait list alive if the tracker goes away
  // meanwhile.
  auto state = state_;
  co_await detail::async_wait(
      state, state->mutex, state->waiters, 0, [&] { return state->closed && state->count == 0; }, [] {},
      asio::use_awaitable);
}

}  // namespace vessiq::rt
