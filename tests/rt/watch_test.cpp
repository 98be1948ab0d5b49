/*
 * Checks a channel that keeps one current value and lets receivers wait for a new version or for a
 * value that meets a condition. Waits end with true when that happens and with false when the
 * sender is destroyed first, so the tests control the sender's lifetime through moves. The sender
 * in turn learns from the receiver count and from send whether anyone is left.
 */
#include "rt/watch.hpp"

#include <thread>

#include "rt/race.hpp"
#include "support/rt_test_support.hpp"

namespace vessiq::rt {
namespace {

using WatchTest = RtTest;

TEST_F(WatchTest, WaitEndsOnWantedValue) {
  auto [tx, rx] = watch_channel(false);
  std::thread setter([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(tx.send(true));
  });
  EXPECT_TRUE(run(rx.wait_for([](bool stopped) { return stopped; })));
  EXPECT_EQ(rx.seen_version(), 1u);
  setter.join();
  // The sender is gone, but the value is already true: the wait ends at once with true.
  EXPECT_TRUE(run(rx.wait_for([](bool stopped) { return stopped; })));
}

TEST_F(WatchTest, WaitEndsWhenSenderIsGone) {
  auto [tx, rx] = watch_channel(0);
  // The optional lets the other thread destroy the sender at a chosen moment.
  auto sender = std::make_optional(std::move(tx));
  EXPECT_EQ(sender->receiver_count(), 1u);
  std::thread dropper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sender.reset();
  });
  // The value stays 0, so the condition is never met and the sender's end is what stops the wait.
  EXPECT_FALSE(run(rx.wait_for([](int v) { return v == 42; })));
  dropper.join();
  EXPECT_FALSE(run(rx.changed()));
}

TEST_F(WatchTest, SenderKnowsWhetherReceiversAreLeft) {
  auto [tx, rx] = watch_channel(std::string("a"));
  {
    auto second = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 2u);
  }
  EXPECT_EQ(tx.receiver_count(), 1u);
  EXPECT_TRUE(tx.send("b"));
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_FALSE(tx.send("c"));
}

TEST_F(WatchTest, ChangedSeesEachNewVersion) {
  auto [tx, rx] = watch_channel(0);
  tx.send(1);
  EXPECT_TRUE(run(rx.changed()));
  EXPECT_EQ(rx.borrow(), 1);
  // The first wait used up version 1, and tx is still alive, so neither a change nor a closed
  // channel can end this one before the timeout.
  const auto none = run(timeout(std::chrono::milliseconds(20), rx.changed()));
  EXPECT_FALSE(none.has_value());
}

}  // namespace
}  // namespace vessiq::rt
