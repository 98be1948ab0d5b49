#include "rt/race.hpp"

#include <atomic>

#include "rt/cancel.hpp"
#include "rt/time.hpp"
#include "support/rt_test_support.hpp"

namespace vessiq::rt {
namespace {

using RaceTest = RtTest;
using std::chrono::milliseconds;

Task<int> ready(int v) {
  co_return v;
}

TEST_F(RaceTest, AllBranchesReadyWinAboutEquallyOften) {
  constexpr int kRounds = 3000;
  std::array<int, 3> wins{};
  run([&]() -> Task<void> {
    for (int i = 0; i < kRounds; ++i) {
      const auto outcome = co_await race(ready(0), ready(1), ready(2));
      ++wins[outcome.index()];
    }
  }());
  for (const int w : wins) {
    EXPECT_GT(w, kRounds / 3 * 8 / 10);  // within 20% of a fair share
    EXPECT_LT(w, kRounds / 3 * 12 / 10);
  }
}

TEST_F(RaceTest, LoserIsCancelledAndHasEndedWhenRaceReturns) {
  bool loser_ended = false;
  const auto outcome = run([&]() -> Task<std::variant<std::monostate, int>> {
    co_return co_await race(
        [&]() -> Task<void> {
          struct Flag {
            bool& flag;
            ~Flag() { flag = true; }
          } on_exit{loser_ended};
          co_await sleep(std::chrono::hours(1));
        }(),
        [&]() -> Task<int> {
          co_await sleep(milliseconds(5));
          co_return 7;
        }());
  }());
  EXPECT_EQ(std::get<1>(outcome), 7);
  EXPECT_TRUE(loser_ended);
}

TEST_F(RaceTest, ExceptionOfTheFirstBranchPropagates) {
  EXPECT_THROW(run(race(
                   []() -> Task<int> {
                     throw std::runtime_error("boom");
                     co_return 1;
                   }(),
                   sleep(std::chrono::hours(1)))),
               std::runtime_error);
}

TEST_F(RaceTest, TimeoutAndNestedCancellation) {
  EXPECT_EQ(run(timeout(milliseconds(200), ready(3))), 3);
  // The inner race is itself a losing branch: cancelling it must cancel its own branches.
  CancellationToken token;
  const auto outcome = run([&]() -> Task<bool> {
    auto r = co_await timeout(milliseconds(10), [&]() -> Task<void> {
      co_await race(token.cancelled(), sleep(std::chrono::hours(1)));
    }());
    co_return r.has_value();
  }());
  EXPECT_FALSE(outcome);
}

// Waits until `all` tasks have started, and gives up after a bound; returns its square when all had.
Task<int> square_once_all_started(int i, std::atomic<int>& started, int all) {
  ++started;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (started.load() < all && Clock::now() < deadline)
    co_await sleep(milliseconds(2));
  co_return started.load() >= all ? i* i : -1;
}

TEST_F(RaceTest, JoinAllRunsAtOnceAndKeepsOrder) {
  // Each task waits for all the others to have started: run one after another, they would give up.
  std::atomic<int> started{0};
  const auto values = run([&]() -> Task<std::vector<int>> {
    std::vector<Task<int>> tasks;
    for (int i = 0; i < 20; ++i)
      tasks.push_back(square_once_all_started(i, started, 20));
    co_return co_await join_all(std::move(tasks));
  }());
  ASSERT_EQ(values.size(), 20u);
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(values[i], i * i);
  EXPECT_TRUE(run(join_all(std::vector<Task<void>>{})).empty());
}

}  // namespace
}  // namespace vessiq::rt
