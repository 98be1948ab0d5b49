#pragma once

// A watched value: one sender sets it, any number of receivers wait for a change or for a wanted value. Every
// change bumps a version; a receiver remembers the version it last saw. The sender can tell whether any
// receiver is left, and receivers learn when the sender is gone.

#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "rt/channel.hpp"
#include "rt/detail/wait_list.hpp"

namespace vessiq::rt {

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::size_t receivers = 0;
  WaitList waiters;
};
}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) { add_ref(); }
  WatchReceiver(WatchReceiver&& other) noexcept = default;
  WatchReceiver& operator=(const WatchReceiver&) = delete;
  ~WatchReceiver() {
    if (!state_)
      return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
  }

  /// A copy of the current value; marks it seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  std::uint64_t seen_version() const { return seen_; }

  /// Waits until the value satisfies `wanted` (at once when it already does). Returns false when the sender
  /// is gone first.
  template <class Pred>
  Task<bool> wait_for(Pred wanted) {
    return wait_until(std::function<bool(const T&)>(std::move(wanted)));
  }

  /// Waits for a version newer than the one seen last. Returns false when the sender is gone first.
  Task<bool> changed() { return changed_impl(); }

 private:
  template <class U>
  friend class WatchSender;
  template <class U>
  friend auto watch_channel(U initial);
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {
    add_ref();
  }

  // A plain function wraps the predicate first: a callable passed straight into a coroutine inside `co_await`
  // is destroyed twice by g++ 12.
  Task<bool> wait_until(std::function<bool(const T&)> wanted) {
    auto state = state_;
    for (;;) {
      co_await detail::throw_if_cancelled();
      {
        std::lock_guard lock(state->mutex);
        seen_ = state->version;
        if (wanted(static_cast<const T&>(state->value)))
          co_return true;
        if (!state->sender_alive)
          co_return false;
      }
      co_await changed_or_closed();
    }
  }

  Task<bool> changed_impl() {
    auto state = state_;
    for (;;) {
      co_await detail::throw_if_cancelled();
      {
        std::lock_guard lock(state->mutex);
        if (state->version != seen_) {
          seen_ = state->version;
          co_return true;
        }
        if (!state->sender_alive)
          co_return false;
      }
      co_await changed_or_closed();
    }
  }

  void add_ref() {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
  }
  Task<void> changed_or_closed() {
    auto state = state_;
    const auto seen = seen_;
    co_await detail::async_wait(
        state, state->mutex, state->waiters, 0,
        [&] { return state->version != seen || !state->sender_alive; }, [] {}, asio::use_awaitable);
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
 public:
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&&) = delete;
  WatchSender(const WatchSender&) = delete;
  ~WatchSender() {
    if (!state_)
      return;
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
    state_->waiters.wake_all();
  }

  /// Sets the value and wakes the receivers. Returns false, and still stores the value, when no receiver is
  /// left.
  bool send(T value) {
    std::lock_guard lock(state_->mutex);
    state_->value = std::move(value);
    ++state_->version;
    state_->waiters.wake_all();
    return state_->receivers > 0;
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

 private:
  template <class U>
  friend auto watch_channel(U initial);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::WatchState<T>> state_;
};

/// Makes a watched value with its sender and a first receiver (version 0 seen).
template <class T>
auto watch_channel(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return std::pair<WatchSender<T>, WatchReceiver<T>>(WatchSender<T>(state), WatchReceiver<T>(state));
}

}  // namespace vessiq::rt
