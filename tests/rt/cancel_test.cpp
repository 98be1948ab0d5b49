/*
 * Checks that cancellation runs down a tree of tokens but not up, and how a coroutine's wait on a
 * token ends. The waits are started through the fixture's run, alone or in a race against a sleep,
 * and the cancel comes from the test itself or from a second thread.
 */
#include "rt/cancel.hpp"

#include <thread>

#include "rt/race.hpp"
#include "support/rt_test_support.hpp"

namespace vessiq::rt {
namespace {

using CancelTest = RtTest;

TEST_F(CancelTest, ChildAndParent) {
  CancellationToken parent;
  auto child = parent.child();
  auto grandchild = child.child();

  child.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(parent.is_cancelled());

  auto sibling = parent.child();
  parent.cancel();
  parent.cancel();  // idempotent
  EXPECT_TRUE(sibling.is_cancelled());
  EXPECT_TRUE(parent.child().is_cancelled());
}

TEST_F(CancelTest, CancelledCompletesWhenAnotherThreadCancels) {
  CancellationToken token;
  // The thread cancels its own copy while the test waits on a child: copies share one state.
  std::thread canceller([token] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    token.cancel();
  });
  run(token.child().cancelled());
  EXPECT_TRUE(token.is_cancelled());
  canceller.join();
  run(token.cancelled());  // at once when already cancelled
}

TEST_F(CancelTest, WaitOnTokenLosesRaceAndLeavesNoWaiter) {
  CancellationToken token;
  for (int i = 0; i < 100; ++i) {
    const auto outcome = run(race(token.cancelled(), sleep(std::chrono::milliseconds(0))));
    EXPECT_EQ(outcome.index(), 1u);
  }
  // A hundred abandoned waits must not keep this cancel from ending a new one.
  token.cancel();
  EXPECT_EQ(run(race(token.cancelled(), sleep(std::chrono::hours(1)))).index(), 0u);
}

}  // namespace
}  // namespace vessiq::rt
