#pragma once

// Cancellation tokens. Copies share one state. `child()` makes a token that is cancelled with its parent but
// can also be cancelled alone. Cancelling is idempotent and may happen from any thread.

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "rt/detail/wait_list.hpp"
#include "rt/runtime.hpp"

namespace vessiq::rt {

class CancellationToken {
 public:
  CancellationToken();

  void cancel() const;
  bool is_cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }
  /// A new token that is cancelled when this one is; cancelling it leaves this one alone.
  CancellationToken child() const;
  /// Completes once the token is cancelled (at once when it already is).
  Task<void> cancelled() const;

  bool operator==(const CancellationToken& other) const { return state_ == other.state_; }

 private:
  struct State {
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    detail::WaitList waiters;
    std::vector<std::weak_ptr<State>> children;
  };
  explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  static void cancel_state(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

}  // namespace vessiq::rt
