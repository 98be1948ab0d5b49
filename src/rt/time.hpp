#pragma once

// Timers. Intervals and delays are plain parameters of the code that uses them, so tests pass short ones.

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

#include "rt/runtime.hpp"

namespace vessiq::rt {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

/// Completes after `duration`.
Task<void> sleep(Duration duration);
/// Completes at `deadline` (at once when it has passed).
Task<void> sleep_until(Clock::time_point deadline);

/// Ticks at start, start + period, start + 2 × period, …: the first tick fires at once, the schedule never
/// shifts, and ticks missed while the owner was busy fire back to back until it has caught up.
class Interval {
 public:
  explicit Interval(Duration period, Clock::time_point start = Clock::now())
      : period_(period), next_(start) {}

  /// Waits for the next tick and returns its scheduled time.
  Task<Clock::time_point> tick();
  Duration period() const { return period_; }

 private:
  Duration period_;
  Clock::time_point next_;
};

}  // namespace vessiq::rt
