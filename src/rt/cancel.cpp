/*
 * Implements a tree of shared cancellation states in which a parent reaches its children through
 * weak pointers. The state's mutex orders cancel_state against child and cancelled, so neither a
 * new child nor a new waiter can miss a cancellation.
 */
#include "rt/cancel.hpp"

#include <asio/use_awaitable.hpp>

namespace vessiq::rt {

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
  cancel_state(state_);
}

void CancellationToken::cancel_state(const std::shared_ptr<State>& state) {
  std::vector<std::weak_ptr<State>> children;
  {
    std::lock_guard lock(state->mutex);
    if (state->cancelled.exchange(true, std::memory_order_acq_rel))
      return;
    // Taking the list out lets the children be cancelled after this lock is released, so a
    // parent's and a child's mutex are not held together.
    children.swap(state->children);
    state->waiters.wake_all();
  }
  for (const auto& weak : children) {
    if (auto child = weak.lock())
      cancel_state(child);
  }
}

CancellationToken CancellationToken::child() const {
  auto child = std::make_shared<State>();
  std::lock_guard lock(state_->mutex);
  if (is_cancelled()) {
    child->cancelled.store(true, std::memory_order_release);
  } else {
    // Forget children that are gone, so a long-lived parent does not grow without bound.
    std::erase_if(state_->children, [](const auto& weak) { return weak.expired(); });
    state_->children.push_back(child);
  }
  return CancellationToken(std::move(child));
}

Task<void> CancellationToken::cancelled() const {
  // The copy in the coroutine frame keeps the mutex and the waiters alive if the token is
  // destroyed during the wait.
  auto state = state_;
  co_await detail::async_wait(
      state, state->mutex, state->waiters, 0,
      [&] { return state->cancelled.load(std::memory_order_acquire); }, [] {}, asio::use_awaitable);
}

}  // namespace vessiq::rt
