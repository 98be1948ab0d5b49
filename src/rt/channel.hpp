#pragma once

// Unbounded multi-producer, single-consumer channels. `send` never waits and works from any thread; it hands
// the value back when the receiver is gone. `recv` yields nothing once the queue is empty and every sender is
// gone. `recv` is safe to lose in a race: a value is taken only by a receive that completes.

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>
#include <utility>

#include "rt/detail/wait_list.hpp"
#include "rt/runtime.hpp"

namespace vessiq::rt {

/// A send to a channel whose receiver is gone; holds the value that was not sent.
template <class T>
struct SendError {
  T value;
  static constexpr std::string_view message() { return "channel closed"; }
};

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel();

namespace detail {

template <class T>
struct ChannelState {
  std::mutex mutex;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_alive = true;
  WaitList waiters;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) { add_ref(); }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other)
      *this = Sender(other);
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  /// Queues the value; fails, handing the value back, when the receiver is gone.
  tl::expected<void, SendError<T>> send(T value) const {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive)
      return tl::unexpected(SendError<T>{std::move(value)});
    state_->queue.push_back(std::move(value));
    if (auto waiter = state_->waiters.pop_front())
      waiter->complete({});
    return {};
  }

  /// Whether the receiver is gone.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> unbounded_channel<T>();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void add_ref() {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void release() {
    if (!state_)
      return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0)
      state_->waiters.wake_all();
    // the state itself goes with the last shared owner
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  /// The next value, or nothing once the queue is empty and every sender is gone.
  Task<std::optional<T>> recv() {
    auto state = state_;
    for (;;) {
      co_await detail::throw_if_cancelled();
      {
        std::lock_guard lock(state->mutex);
        if (!state->queue.empty()) {
          T value = std::move(state->queue.front());
          state->queue.pop_front();
          co_return value;
        }
        if (state->senders == 0)
          co_return std::nullopt;
      }
      co_await detail::async_wait(
          state, state->mutex, state->waiters, 0,
          [&] { return !state->queue.empty() || state->senders == 0; }, [] {}, asio::use_awaitable);
    }
  }

  /// A queued value without waiting.
  std::optional<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (state_->queue.empty())
      return std::nullopt;
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    return value;
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> unbounded_channel<T>();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void close() {
    if (!state_)
      return;
    std::deque<T> dropped;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    dropped.swap(state_->queue);
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

/// Makes a channel with one sender (copy it for more) and its receiver.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace vessiq::rt
