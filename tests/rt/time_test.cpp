#include "rt/time.hpp"

#include "rt/race.hpp"
#include "rt_test_support.hpp"

namespace vessiq::rt {
namespace {

using TimeTest = RtTest;
using std::chrono::milliseconds;

TEST_F(TimeTest, IntervalFiresFirstTickAtOnceAndKeepsItsSchedule) {
  const auto start = Clock::now();
  Interval interval(milliseconds(20), start);
  const auto ticks = run([&]() -> Task<std::vector<Clock::time_point>> {
    std::vector<Clock::time_point> out;
    for (int i = 0; i < 3; ++i)
      out.push_back(co_await interval.tick());
    co_return out;
  }());
  EXPECT_EQ(ticks[0], start);
  EXPECT_EQ(ticks[1], start + milliseconds(20));
  EXPECT_EQ(ticks[2], start + milliseconds(40));
  EXPECT_GE(Clock::now(), ticks[2]);
}

TEST_F(TimeTest, StalledIntervalDeliversMissedTicksBackToBack) {
  Interval interval(milliseconds(10));
  const auto result = run([&]() -> Task<std::pair<std::vector<Clock::time_point>, Clock::duration>> {
    std::vector<Clock::time_point> due;
    due.push_back(co_await interval.tick());
    co_await sleep(milliseconds(55));  // the owner is busy: five ticks are missed
    const auto burst_start = Clock::now();
    for (int i = 0; i < 5; ++i)
      due.push_back(co_await interval.tick());
    const auto burst = Clock::now() - burst_start;
    due.push_back(co_await interval.tick());  // caught up: this one waits for its time
    co_return std::pair(due, burst);
  }());
  const auto& due = result.first;
  for (std::size_t i = 1; i < due.size(); ++i)
    EXPECT_EQ(due[i] - due[i - 1], milliseconds(10)) << i;
  EXPECT_LT(result.second, milliseconds(5));
  EXPECT_GE(Clock::now(), due.back());
}

TEST_F(TimeTest, TickThatLosesARaceIsNotUsedUp) {
  // Each round races the tick against a sleep to the very same deadline: both timers fire together, and when
  // the sleep wins the tick must still be due for the next round.
  const auto start = Clock::now() + milliseconds(5);
  Interval interval(milliseconds(3), start);
  run([&]() -> Task<void> {
    auto expected = start;
    for (int round = 0; round < 60; ++round) {
      const auto outcome = co_await race(interval.tick(), sleep_until(expected));
      if (outcome.index() == 0) {
        EXPECT_EQ(std::get<0>(outcome), expected) << round;
        expected += milliseconds(3);
      }
    }
  }());
}

TEST_F(TimeTest, SleepWaitsAtLeastItsDuration) {
  const auto before = Clock::now();
  run(sleep(milliseconds(15)));
  EXPECT_GE(Clock::now() - before, milliseconds(15));
}

}  // namespace
}  // namespace vessiq::rt
