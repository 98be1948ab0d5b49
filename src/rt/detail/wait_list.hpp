#pragma once

// Waiters of the runtime's primitives. A primitive keeps a `WaitList` under its own mutex; `async_wait` parks
// a coroutine until the primitive wakes it or the wait is cancelled through the handler's cancellation slot.
// A wake only says "look again": the woken coroutine takes what it waits for itself, after checking that it
// was not cancelled meanwhile. That keeps every wait safe to lose in a race: nothing is taken by a branch
// that lost.

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

namespace vessiq::rt::detail {

class WaitList;

struct Waiter {
  virtual ~Waiter() = default;
  // Posts the completion to the waiting handler's executor. Called once, by whoever unlinked the waiter.
  virtual void complete(std::error_code ec) = 0;

  std::list<std::shared_ptr<Waiter>>::iterator position;
  bool linked = false;
  int kind = 0;  // what the primitive waits for (a reader or a writer, for instance)
};

template <class Handler>
class HandlerWaiter final : public Waiter {
 public:
  explicit HandlerWaiter(Handler&& handler)
      : handler_(std::move(handler)), work_(asio::make_work_guard(asio::get_associated_executor(handler_))) {}

  void complete(std::error_code ec) override {
    auto executor = work_.get_executor();
    asio::post(executor, [handler = std::move(handler_), work = std::move(work_), ec]() mutable {
      asio::get_associated_cancellation_slot(handler).clear();
      std::move(handler)(ec);
    });
  }

 private:
  Handler handler_;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
};

/// The waiters of one primitive, in arrival order. Every member needs the owner's mutex held.
class WaitList {
 public:
  bool empty() const { return waiters_.empty(); }
  const std::shared_ptr<Waiter>& front() const { return waiters_.front(); }

  void push(std::shared_ptr<Waiter> waiter) {
    waiters_.push_back(std::move(waiter));
    waiters_.back()->position = std::prev(waiters_.end());
    waiters_.back()->linked = true;
  }

  /// Unlinks a waiter; false when it was already taken.
  bool remove(Waiter& waiter) {
    if (!waiter.linked)
      return false;
    waiter.linked = false;
    waiters_.erase(waiter.position);
    return true;
  }

  /// Unlinks the first waiter and returns it (null when none waits).
  std::shared_ptr<Waiter> pop_front() {
    if (waiters_.empty())
      return nullptr;
    auto waiter = waiters_.front();
    remove(*waiter);
    return waiter;
  }

  /// Wakes every waiter.
  void wake_all() {
    while (auto waiter = pop_front())
      waiter->complete({});
  }

 private:
  std::list<std::shared_ptr<Waiter>> waiters_;
};

/// Waits on `list`, which `mutex` guards, unless `ready()` (called under the mutex) already holds. Completes
/// with success when woken or ready, and with `operation_aborted` when cancelled. `on_cancel` runs under the
/// mutex after a cancelled waiter left the list (a lock uses it to wake those that were queued behind it).
/// `keep_alive` keeps the owner of the mutex and the list alive while the cancellation slot can still fire.
template <class Token, class Ready, class OnCancel>
auto async_wait(std::shared_ptr<void> keep_alive, std::mutex& mutex, WaitList& list, int kind, Ready ready,
                OnCancel on_cancel, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code)>(
      [keep_alive = std::move(keep_alive), &mutex, &list, kind, ready = std::move(ready),
       on_cancel = std::move(on_cancel)](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::unique_lock lock(mutex);
        if (ready()) {
          lock.unlock();
          auto executor = asio::get_associated_executor(handler);
          asio::post(executor,
                     [handler = std::move(handler)]() mutable { std::move(handler)(std::error_code{}); });
          return;
        }
        auto waiter = std::make_shared<HandlerWaiter<decltype(handler)>>(std::move(handler));
        waiter->kind = kind;
        list.push(waiter);
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<Waiter>(waiter), keep_alive, &mutex, &list,
                       on_cancel = std::move(on_cancel)](asio::cancellation_type) mutable {
            auto waiter = weak.lock();
            if (!waiter)
              return;
            std::unique_lock lock(mutex);
            if (!list.remove(*waiter))
              return;
            on_cancel();
            lock.unlock();
            waiter->complete(asio::error::operation_aborted);
          });
        }
      },
      token);
}

// Throws `operation_aborted` when the calling task's wait was cancelled (it lost a race).
inline asio::awaitable<void> throw_if_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw std::system_error(asio::error::operation_aborted);
  }
}

}  // namespace vessiq::rt::detail
