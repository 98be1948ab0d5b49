#include "rt/time.hpp"

#include "rt/race.hpp"
#include "support/rt_test_support.hpp"

namespace vessiq::rt {
namespace {

using TimeTest = RtTest;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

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
  // The owner was busy for five and a half periods: the six ticks due by now fire at once, each with its own
  // scheduled time, and the next one waits for its time. Periods of a minute leave a loaded machine no way
  // to blur the two.
  const auto start = Clock::now() - minutes(5) - seconds(30);
  Interval interval(minutes(1), start);
  const auto result =
      run([&]() -> Task<std::pair<std::optional<std::vector<Clock::time_point>>, std::size_t>> {
        auto due = co_await timeout(seconds(20), [&]() -> Task<std::vector<Clock::time_point>> {
          std::vector<Clock::time_point> out;
          for (int i = 0; i < 6; ++i)
            out.push_back(co_await interval.tick());
          co_return out;
        }());
        const auto next = co_await race(interval.tick(), sleep(milliseconds(50)));
        co_return std::pair(std::move(due), next.index());
      }());
  ASSERT_TRUE(result.first) << "a missed tick waited";
  for (std::size_t i = 0; i < result.first->size(); ++i)
    EXPECT_EQ((*result.first)[i], start + minutes(i)) << i;
  EXPECT_EQ(result.second, 1u) << "caught up: the next tick is not due yet";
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
