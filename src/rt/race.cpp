#include "rt/race.hpp"

#include <algorithm>
#include <numeric>
#include <random>

namespace vessiq::rt::detail {

Group::Group(const Executor& executor, std::size_t count, bool first_wins)
    : strand(asio::make_strand(executor)),
      signals(std::make_unique<asio::cancellation_signal[]>(count)),
      done(count, false),
      remaining(count),
      first_wins(first_wins) {}

bool Group::claim(std::size_t index) {
  if (winner)
    return false;
  winner = index;
  for (std::size_t i = 0; i < done.size(); ++i) {
    if (i != index && !done[i])
      signals[i].emit(asio::cancellation_type::terminal);
  }
  return true;
}

void Group::cancel_all(asio::cancellation_type type) {
  for (std::size_t i = 0; i < done.size(); ++i) {
    if (!done[i])
      signals[i].emit(type);
  }
}

void Group::branch_ended(const std::shared_ptr<Group>& self, std::size_t index, std::exception_ptr failure) {
  // The branch's cancellation slot lives in `signals`, and the coroutine that ends here still touches it
  // after this handler returns, in the same turn of the strand. Hold the group until the strand's next turn.
  asio::post(strand, [self] {});
  done[index] = true;
  if (failure) {
    // In a race, a failure decides the outcome only when it ends first; in a join the first failure is kept.
    if (first_wins ? claim(index) : !error)
      error = std::move(failure);
  }
  if (--remaining == 0 && parent)
    std::exchange(parent, nullptr)->complete({});
}

std::vector<std::size_t> Group::start_order(std::size_t count) {
  thread_local std::minstd_rand random(std::random_device{}());
  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), random);
  return order;
}

}  // namespace vessiq::rt::detail
