/*
 * Keeps a reader count, a writer flag and a queue under one mutex. `acquire` takes the lock at
 * once or queues, and an unlock passes it on from the front of the queue.
 */
#include "rt/sync.hpp"

namespace vessiq::rt::detail {

bool LockCore::State::try_take(int kind) {
  // With one reader inside and a writer queued, a second reader fails here and cannot overtake the
  // writer.
  if (!waiters.empty() || writer)
    return false;
  if (kind == kShared) {
    ++readers;
    return true;
  }
  if (readers > 0)
    return false;
  writer = true;
  return true;
}

void LockCore::State::grant_waiters() {
  while (!waiters.empty()) {
    const int kind = waiters.front()->kind;
    if (writer || (kind == kExclusive && readers > 0))
      return;
    if (kind == kExclusive) {
      writer = true;
    } else {
      ++readers;
    }
    // The state already counts the waiter as holder before it resumes, so no newcomer can slip in
    // between.
    waiters.pop_front()->complete({});
  }
}

Task<void> LockCore::acquire(int kind) {
  auto state = state_;
  co_await async_wait(
      state, state->mutex, state->waiters, kind, [&] { return state->try_take(kind); },
      [&state = *state] { state.grant_waiters(); }, asio::use_awaitable);
}

bool LockCore::try_lock() {
  std::lock_guard lock(state_->mutex);
  return state_->try_take(kExclusive);
}

bool LockCore::try_lock_shared() {
  std::lock_guard lock(state_->mutex);
  return state_->try_take(kShared);
}

void LockCore::unlock_shared() {
  std::lock_guard lock(state_->mutex);
  --state_->readers;
  state_->grant_waiters();
}

void LockCore::unlock() {
  std::lock_guard lock(state_->mutex);
  state_->writer = false;
  state_->grant_waiters();
}

}  // namespace vessiq::rt::detail
