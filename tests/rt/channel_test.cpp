/*
 * Exercises the unbounded channel from both ends: values sent through copies of a sender or from
 * plain threads reach a receiver that a coroutine awaits. The end of the stream depends on
 * ownership, so the tests move senders and receivers into closures and blocks to fix the moment at
 * which the last one is destroyed.
 */
#include "rt/channel.hpp"

#include <thread>

#include "rt/race.hpp"
#include "support/rt_test_support.hpp"

namespace vessiq::rt {
namespace {

using ChannelTest = RtTest;

TEST_F(ChannelTest, ReceiveDrainsThenYieldsNothingOnceEverySenderIsGone) {
  auto [tx, rx] = unbounded_channel<int>();
  {
    auto tx2 = tx;
    ASSERT_TRUE(tx.send(1));
    ASSERT_TRUE(tx2.send(2));
  }
  // The copy tx2 is already gone, so destroying this closure closes the channel. With a sender
  // left, the receive loop below would never end.
  std::thread([tx = std::move(tx)] {
    ASSERT_TRUE(tx.send(3));
  }).join();  // plain thread; last sender drops here

  const auto got = run([&]() -> Task<std::vector<int>> {
    std::vector<int> values;
    while (auto v = co_await rx.recv())
      values.push_back(*v);
    co_return values;
  }());
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
}

TEST_F(ChannelTest, ReceiveWakesOnSendFromAnotherThread) {
  auto [tx, rx] = unbounded_channel<std::string>();
  std::thread sender([tx = std::move(tx)] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(tx.send("late"));
  });
  EXPECT_EQ(run(rx.recv()), "late");
  sender.join();
}

TEST_F(ChannelTest, SendHandsTheValueBackOnceTheReceiverIsGone) {
  auto [tx, rx] = unbounded_channel<std::unique_ptr<int>>();
  { auto dropped = std::move(rx); }
  // The error carries the value, so a move-only object is not lost when the send fails.
  auto result = tx.send(std::make_unique<int>(7));
  ASSERT_FALSE(result);
  EXPECT_EQ(*result.error().value, 7);
  EXPECT_EQ(result.error().message(), "channel closed");
  EXPECT_TRUE(tx.is_closed());
}

TEST_F(ChannelTest, ReceiveThatLosesARaceLeavesTheValueQueued) {
  auto [tx, rx] = unbounded_channel<int>();
  for (int round = 0; round < 200; ++round) {
    ASSERT_TRUE(tx.send(round));
    // Both branches are ready: whichever wins, the value is either returned or still queued.
    const auto outcome = run(race(rx.recv(), []() -> Task<void> { co_return; }()));
    if (outcome.index() == 1) {
      EXPECT_EQ(rx.try_recv(), round);
    } else {
      EXPECT_EQ(std::get<0>(outcome), round);
    }
    // Nothing may remain, or the next round would receive this round's number.
    EXPECT_EQ(rx.try_recv(), std::nullopt);
  }
}

}  // namespace
}  // namespace vessiq::rt
