/*
 * These tests cover the bookkeeping of running operations: a map of active operations, a map of
 * active downloads with their cancellation tokens, and the channel that publishes changes. One
 * group lets operation guards go out of scope in different states and then checks maps, log and
 * channel. The other drives registration, stopping and clean-up of downloads directly. Test bodies
 * take the locks with try_read or try_write, as only the coroutines passed to run can wait for
 * one.
 */
#include "peer/operations.hpp"

#include <gtest/gtest.h>

#include "../rt/rt_test_support.hpp"
#include "log/capture.hpp"
#include "peer/context.hpp"
#include "peer/events.hpp"
#include "rt/time.hpp"

namespace vessiq::peer {
namespace {

constexpr std::string_view kGuardError =
    "Operation guard is cleaning up g; operation ended without explicit state cleanup";

// Both maps start with an entry for "g", as in the middle of a download, so the guards below are
// built with that id.
struct Maps {
  SharedActiveOperations operations =
      make_shared_lock<ActiveOperationsMap>({{"g", OperationKind::Downloading}});
  SharedActiveDownloads downloads =
      make_shared_lock<ActiveDownloadsMap>({{"g", ActiveDownload{rt::CancellationToken(), {}}}});
};

// Drains the queue, so a call returns only what was sent since the previous one. An empty outer
// list means no publication, while {{}} means one publication of an empty operation list. The
// get_if result is used directly, so the channel may hold nothing but ActiveOperationsChanged.
std::vector<std::vector<ActiveOperation>> published(EventReceiver& rx) {
  std::vector<std::vector<ActiveOperation>> out;
  while (auto event = rx.try_recv())
    out.push_back(event->get_if<events::ActiveOperationsChanged>()->operations);
  return out;
}

using OperationGuardTest = rt::RtTest;

TEST_F(OperationGuardTest, DisarmedGuardDoesNothing) {
  log::ScopedCapture capture;
  auto [tx, rx] = rt::unbounded_channel<PeerEvent>();
  Maps maps;
  { OperationGuard(std::string("g"), maps.operations, tx).disarm(); }
  EXPECT_TRUE(published(rx).empty());
  EXPECT_FALSE(capture->contains_text("Operation guard"));
}

TEST_F(OperationGuardTest, ArmedDownloadGuardClearsBothMapsAndPublishes) {
  log::ScopedCapture capture;
  auto [tx, rx] = rt::unbounded_channel<PeerEvent>();
  Maps maps;
  // Copied before the guard runs, because the guard erases the entry. Copies share their
  // cancellation state, so this one still tells whether the guard cancelled the download.
  const auto token = (**maps.downloads->try_read()).at("g").token;
  { OperationGuard guard("g", maps.operations, maps.downloads, tx); }
  EXPECT_TRUE(capture->contains(log::Level::Error, "vessiq_peer::context", kGuardError));
  EXPECT_TRUE((**maps.operations->try_read()).empty());
  EXPECT_TRUE((**maps.downloads->try_read()).empty());
  EXPECT_FALSE(token.is_cancelled());  // released, not cancelled
  EXPECT_EQ(published(rx), std::vector<std::vector<ActiveOperation>>{{}});
}

// The missing entry suppresses the event but not the error line, as the guard was still armed when
// it died.
TEST_F(OperationGuardTest, InstallGuardLeavesDownloadsAndSkipsPublishingWhenEntryIsGone) {
  log::ScopedCapture capture;
  auto [tx, rx] = rt::unbounded_channel<PeerEvent>();
  Maps maps;
  (**maps.operations->try_write()).clear();
  { OperationGuard guard("g", maps.operations, tx); }
  EXPECT_TRUE(capture->contains(log::Level::Error, "vessiq_peer::context", kGuardError));
  EXPECT_TRUE(published(rx).empty());
  EXPECT_EQ((**maps.downloads->try_read()).size(), 1u);
}

TEST_F(OperationGuardTest, BusyLockMovesTheCleanUpIntoATask) {
  auto [tx, rx] = rt::unbounded_channel<PeerEvent>();
  Maps maps;
  run([&]() -> rt::Task<void> {
    // While this lock is held, the guard's destructor can't clean the operations map and leaves
    // that to a task on the runtime. The lock is released when this coroutine ends, which lets the
    // task proceed. The downloads lock is free, so that map is cleaned at once.
    auto held = co_await maps.operations->write();
    { OperationGuard guard("g", maps.operations, maps.downloads, tx); }
    EXPECT_EQ(held->size(), 1u);  // not touched while we hold the lock
    EXPECT_TRUE((**maps.downloads->try_read()).empty());
  }());
  const auto ops = maps.operations;
  EXPECT_TRUE(run([ops]() -> rt::Task<bool> {
    const auto deadline = rt::Clock::now() + std::chrono::seconds(20);  // bounds a failure only
    while (rt::Clock::now() < deadline) {
      // The read lock is a temporary of this condition and is gone before the sleep. Held across
      // it, it would block the clean-up task's write.
      if ((*co_await ops->read()).empty())
        co_return true;
      co_await rt::sleep(std::chrono::milliseconds(5));
    }
    co_return false;
  }()));
  EXPECT_EQ(published(rx), std::vector<std::vector<ActiveOperation>>{{}});
}

TEST_F(OperationGuardTest, BusyLockWithoutARuntimeLeavesTheEntry) {
  log::ScopedCapture capture;
  auto [tx, rx] = rt::unbounded_channel<PeerEvent>();
  Maps maps;
  // Held to the end of the test and outside run, so the guard finds neither a free lock nor a
  // runtime to defer to.
  auto held = maps.operations->try_write();
  { OperationGuard guard("g", maps.operations, tx); }
  EXPECT_TRUE(capture->contains(log::Level::Error, "vessiq_peer::context",
                                "Cannot clean operation state for g: no async runtime is available"));
  EXPECT_EQ((**held).size(), 1u);
}

using DownloadRunTest = rt::RtTest;

// From its registration on, a download counts as running until its run is gone: the handler's preparation of
// the task included.
TEST_F(DownloadRunTest, ARegisteredDownloadRunsUntilItsRunIsGone) {
  auto [tx, rx] = rt::unbounded_channel<PeerEvent>();
  auto operations = make_shared_lock<ActiveOperationsMap>();
  auto downloads = make_shared_lock<ActiveDownloadsMap>();
  rt::CancellationToken token;
  auto registered = run(begin_download(operations, downloads, tx, "g", token));
  ASSERT_TRUE(registered);
  EXPECT_EQ(published(rx), (std::vector<std::vector<ActiveOperation>>{{{"g", OperationKind::Downloading}}}));
  EXPECT_TRUE((**downloads->try_read()).at("g").task_running());
  EXPECT_EQ((**downloads->try_read()).at("g").token, token);
  EXPECT_FALSE(run(begin_download(operations, downloads, tx, "g", rt::CancellationToken())));  // busy

  // Losing its peers while the handler still prepares the task: cancelled, and the game stays busy.
  const auto stopped = run(stop_download(operations, downloads, "g"));
  EXPECT_TRUE(stopped.cancelled);
  EXPECT_FALSE(stopped.operation_removed);
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_EQ((**operations->try_read()).count("g"), 1u);
  EXPECT_TRUE((**downloads->try_read()).empty());

  // The task ends on the explicit path: its entry goes with one publication.
  run(cleanup_operation_state(operations, tx, "g"));
  // Disarming has to come before the reset, which destroys the guard: an armed one would start its
  // own clean-up and report a missing explicit one.
  registered->guard.disarm();
  registered.reset();
  EXPECT_TRUE((**operations->try_read()).empty());
  EXPECT_EQ(published(rx), (std::vector<std::vector<ActiveOperation>>{{}}));
}

TEST_F(DownloadRunTest, StopRemovesAnEntryWhoseTaskHasEndedOrNeverCameAndLeavesOtherKinds) {
  auto operations = make_shared_lock<ActiveOperationsMap>({{"ended", OperationKind::Downloading},
                                                           {"taskless", OperationKind::Downloading},
                                                           {"installing", OperationKind::Installing}});
  rt::CancellationToken ended, installing;
  auto downloads = make_shared_lock<ActiveDownloadsMap>(
      {{"ended", ActiveDownload{ended, std::make_shared<const int>(0)}},  // the mark's owner is gone
       {"installing", ActiveDownload{installing, {}}}});
  struct Case {
    std::string id;
    DownloadStop expected;
  };
  // The expected pair is cancelled, then operation_removed. "taskless" has no download entry, so
  // there is nothing to cancel, yet its operation goes. "installing" has a download entry, but its
  // operation kind protects both the entry and its token.
  for (const auto& [id, expected] : {Case{"ended", {true, true}}, Case{"taskless", {false, true}},
                                     Case{"installing", {false, false}}, Case{"unknown", {false, false}}}) {
    const auto stop = run(stop_download(operations, downloads, id));
    EXPECT_EQ(stop.cancelled, expected.cancelled) << id;
    EXPECT_EQ(stop.operation_removed, expected.operation_removed) << id;
  }
  EXPECT_TRUE(ended.is_cancelled());
  EXPECT_FALSE(installing.is_cancelled());
  EXPECT_EQ(**operations->try_read(), (ActiveOperationsMap{{"installing", OperationKind::Installing}}));
  EXPECT_EQ((**downloads->try_read()).count("installing"), 1u);
}

// A guard's deferred clean-up of an old download never takes the entry of the next download of that game.
TEST_F(DownloadRunTest, DeferredDownloadCleanUpKeepsANewerDownloadsEntry) {
  auto [tx, rx] = rt::unbounded_channel<PeerEvent>();
  auto operations = make_shared_lock<ActiveOperationsMap>();
  auto downloads = make_shared_lock<ActiveDownloadsMap>();
  auto next = run(begin_download(operations, downloads, tx, "g", rt::CancellationToken()));
  ASSERT_TRUE(next);
  run(cleanup_download_state(downloads, "g"));
  EXPECT_EQ((**downloads->try_read()).count("g"), 1u);
  // Without this the reset would let the guard clean up, and the last check would no longer show
  // that cleanup_download_state removes an entry once its run is gone.
  next->guard.disarm();
  next.reset();
  run(cleanup_download_state(downloads, "g"));
  EXPECT_TRUE((**downloads->try_read()).empty());
}

}  // namespace
}  // namespace vessiq::peer
