/*
 * Exercises the exit path for a peer runtime: none running, one that stops in time, one that never
 * reports its stop, and one whose stop flag has lost its sender. The last two put a hand-built
 * handle into `app.state.peer_runtime`, so the test itself decides what the flag does. The
 * captured log is the main evidence: silence for an orderly exit, one warning for a late one.
 */
#include "desktop/exit.hpp"

#include <gtest/gtest.h>

#include "desktop/desktop_support.hpp"

namespace vessiq::desktop {
namespace {

using testing::DesktopTest;
using ExitTest = DesktopTest;

constexpr std::string_view kLate = "Peer runtime did not stop within 2s of shutdown request";

TEST_F(ExitTest, WithoutARuntimeNothingHappens) {
  handle_exit(app);
  EXPECT_TRUE(capture->records().empty());
}

TEST_F(ExitTest, ARuntimeThatStopsInTimeLeavesNoWarning) {
  start_runtime();
  capture.sink().clear();
  handle_exit(app);
  EXPECT_FALSE(capture->contains_text(kLate));
  EXPECT_FALSE((*app.state.peer_runtime->try_read())->has_value());
  handle_exit(app);  // a second exit finds the slot empty
}

TEST_F(ExitTest, ARuntimeThatDoesNotStopIsLeftBehindAfterTwoSecondsWithOneWarning) {
  auto [command_tx, command_rx] = rt::unbounded_channel<peer::PeerCommand>();
  // `stopped_tx` stays in scope and sends nothing, so the flag remains false with a live sender
  // and only the time limit can end the wait.
  auto [stopped_tx, stopped_rx] = rt::watch_channel(false);
  rt::CancellationToken token;
  (*app.state.peer_runtime->try_write())
      ->emplace(peer::PeerRuntimeHandle{command_tx, token, std::move(stopped_rx)});
  const auto start = std::chrono::steady_clock::now();
  handle_exit(app);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1990));
  EXPECT_TRUE(token.is_cancelled());
  const auto records = capture->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], (log::CapturedRecord{log::Level::Warn, "vessiq_desktop", std::string(kLate)}));
}

TEST_F(ExitTest, ARuntimeWhoseMainTaskIsGoneDoesNotDelayTheExit) {
  auto [command_tx, command_rx] = rt::unbounded_channel<peer::PeerCommand>();
  std::optional<rt::WatchReceiver<bool>> flag;
  {
    // The sender dies with this block, leaving a receiver that can never see true.
    auto [stopped_tx, stopped_rx] = rt::watch_channel(false);
    flag.emplace(std::move(stopped_rx));
  }
  (*app.state.peer_runtime->try_write())
      ->emplace(peer::PeerRuntimeHandle{command_tx, rt::CancellationToken(), std::move(*flag)});
  // With an hour as the limit, the test finishes promptly only if losing the sender ends the wait.
  run(shutdown_peer_runtime(app.state.peer_runtime, std::chrono::hours(1)));
  EXPECT_TRUE(capture->records().empty());
}

}  // namespace
}  // namespace vessiq::desktop
