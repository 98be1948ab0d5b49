#include "rt/time.hpp"

#include "rt/detail/wait_list.hpp"

namespace vessiq::rt {

Task<void> sleep(Duration duration) {
  return sleep_until(Clock::now() + duration);
}

Task<void> sleep_until(Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<Clock::time_point> Interval::tick() {
  const auto due = next_;
  if (due > Clock::now())
    co_await sleep_until(due);
  // A tick that lost a race must not be used up: it is still due for the next caller.
  co_await detail::throw_if_cancelled();
  next_ = due + period_;
  co_return due;
}

}  // namespace vessiq::rt
