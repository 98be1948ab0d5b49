/*
 * Tests the registry of running operations and the guard that cleans up after an operation that
 * ended without doing so itself. A registry holds two maps, operations and downloads, each behind
 * its own lock; the tests fill and read them through a probe. Dropping an armed guard removes its
 * game's entries and publishes the remaining operations, at once if the lock is free or from a
 * spawned task if it is busy. The download tests follow begin_download, stop_download and the two
 * clean-up calls, and check that an entry lives as long as its run.
 */
#include "peer/operations.hpp"

#include <gtest/gtest.h>

#include "log/capture.hpp"
#include "peer/context.hpp"
#include "peer/events.hpp"
#include "rt/time.hpp"
#include "support/operations_probe.hpp"
#include "support/rt_test_support.hpp"

namespace vessiq::peer {
namespace {

constexpr std::string_view kGuardError =
    "Operation guard is cleaning up g; operation ended without explicit state cleanup";

using Probe = OperationRegistryProbe;

// A registry whose maps hold `operations` and `downloads`.
SharedOperations registry_with(ActiveOperationsMap operations = {}, ActiveDownloadsMap downloads = {}) {
  // The registry is new and nobody else holds its locks, so try_write succeeds without a runtime
  // to wait on.
  auto registry = std::make_shared<OperationRegistry>();
  **Probe::operations(*registry).try_write() = std::move(operations);
  **Probe::downloads(*registry).try_write() = std::move(downloads);
  return registry;
}

// One running download of g with both maps at hand. The two pointers are set from `registry` and
// point into it, so that member must stay first and the struct must outlive their use.
struct Maps {
  SharedOperations registry = registry_with({{"g", OperationKind::Downloading}},
                                            {{"g", ActiveDownload{rt::CancellationToken(), {}}}});
  rt::RwLock<ActiveOperationsMap>* operations = &Probe::operations(*registry);
  rt::RwLock<ActiveDownloadsMap>* downloads = &Probe::downloads(*registry);
};

// Drains the channel and returns one list for each publication, so a second call sees just what
// came after the first. The waiting events must all be ActiveOperationsChanged, since the result
// of get_if is used directly.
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
  { OperationGuard(std::string("g"), maps.registry, tx).disarm(); }
  EXPECT_TRUE(published(rx).empty());
  EXPECT_FALSE(capture->contains_text("Operation guard"));
}

TEST_F(OperationGuardTest, ArmedDownloadGuardClearsBothMapsAndPublishes) {
  log::ScopedCapture capture;
  auto [tx, rx] = rt::unbounded_channel<PeerEvent>();
  Maps maps;
  // Copied before the guard removes the entry, so the token's state can still be read afterwards.
  const auto token = (**maps.downloads->try_read()).at("g").token;
  { auto guard = OperationGuard::for_download("g", maps.registry, tx); }
  EXPECT_TRUE(capture->contains(log::Level::Error, "vessiq_peer::context", kGuardError));
  EXPECT_TRUE((**maps.operations->try_read()).empty());
  EXPECT_TRUE((**maps.downloads->try_read()).empty());
  EXPECT_FALSE(token.is_cancelled());  // released, not cancelled
  // One publication of an empty list, which is not the same as no publication.
  EXPECT_EQ(published(rx), std::vector<std::vector<ActiveOperation>>{{}});
}

TEST_F(OperationGuardTest, InstallGuardLeavesDownloadsAndSkipsPublishingWhenEntryIsGone) {
  log::ScopedCapture capture;
  auto [tx, rx] = rt::unbounded_channel<PeerEvent>();
  Maps maps;
  (**maps.operations->try_write()).clear();
  { OperationGuard guard("g", maps.registry, tx); }
  // The guard reports that it was still armed even though the entry had already gone; it then has
  // no change to publish.
  EXPECT_TRUE(capture->contains(log::Level::Error, "vessiq_peer::context", kGuardError));
  EXPECT_TRUE(published(rx).empty());
  // A guard built with the plain constructor leaves the downloads map alone; for_download makes
  // one that clears it too.
  EXPECT_EQ((**maps.downloads->try_read()).size(), 1u);
}

TEST_F(OperationGuardTest, BusyLockMovesTheCleanUpIntoATask) {
  auto [tx, rx] = rt::unbounded_channel<PeerEvent>();
  Maps maps;
  run([&]() -> rt::Task<void> {
    // Holding the write lock makes the guard's attempt to take it fail inside a running runtime,
    // where it can spawn a task. The downloads lock is free, so that map is cleared on the spot.
    auto held = co_await maps.operations->write();
    { auto guard = OperationGuard::for_download("g", maps.registry, tx); }
    EXPECT_EQ(held->size(), 1u);  // not touched while we hold the lock
    EXPECT_TRUE((**maps.downloads->try_read()).empty());
  }());
  const auto ops = maps.operations;
  // The coroutine uses the lambda's captures, which live until the end of this full expression;
  // run() returns before that. The captured registry keeps `ops` valid.
  EXPECT_TRUE(run([ops, registry = maps.registry]() -> rt::Task<bool> {
    const auto deadline = rt::Clock::now() + std::chrono::seconds(20);  // bounds a failure only
    while (rt::Clock::now() < deadline) {
      // The read lock is let go at the end of this condition, so the clean-up task can take the
      // write lock during the sleep.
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
  // Taken outside run(), so the guard finds the lock busy and has no runtime to hand the work to.
  // It logs that and gives up, and the entry stays.
  auto held = maps.operations->try_write();
  { OperationGuard guard("g", maps.registry, tx); }
  EXPECT_TRUE(capture->contains(log::Level::Error, "vessiq_peer::context",
                                "Cannot clean operation state for g: no async runtime is available"));
  EXPECT_EQ((**held).size(), 1u);
}

using DownloadRunTest = rt::RtTest;

// From its registration on, a download counts as running until its run is gone: the handler's preparation of
// the task included.
TEST_F(DownloadRunTest, ARegisteredDownloadRunsUntilItsRunIsGone) {
  auto [tx, rx] = rt::unbounded_channel<PeerEvent>();
  auto registry = registry_with();
  auto* operations = &Probe::operations(*registry);
  auto* downloads = &Probe::downloads(*registry);
  rt::CancellationToken token;
  auto registered = run(registry->begin_download(tx, "g", token));
  ASSERT_TRUE(registered);
  EXPECT_EQ(published(rx), (std::vector<std::vector<ActiveOperation>>{{{"g", OperationKind::Downloading}}}));
  EXPECT_TRUE((**downloads->try_read()).at("g").task_running());
  EXPECT_EQ((**downloads->try_read()).at("g").token, token);
  // The refusal leaves the first download's entry and token as they are.
  EXPECT_FALSE(run(registry->begin_download(tx, "g", rt::CancellationToken())));  // busy

  // Losing its peers while the handler still prepares the task: cancelled, and the game stays busy.
  const auto stopped = run(registry->stop_download("g"));
  EXPECT_TRUE(stopped.cancelled);
  EXPECT_FALSE(stopped.operation_removed);
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_EQ((**operations->try_read()).count("g"), 1u);
  EXPECT_TRUE((**downloads->try_read()).empty());

  // The task ends on the explicit path: its entry goes with one publication.
  run(registry->cleanup_operation_state(tx, "g"));
  // The state is already cleaned, so the guard must be disarmed before the run is dropped, or it
  // would clean up a second time and log an error.
  registered->guard.disarm();
  registered.reset();
  EXPECT_TRUE((**operations->try_read()).empty());
  // One event since the last drain: neither the refused begin nor the stop published anything.
  EXPECT_EQ(published(rx), (std::vector<std::vector<ActiveOperation>>{{}}));
}

TEST_F(DownloadRunTest, StopRemovesAnEntryWhoseTaskHasEndedOrNeverCameAndLeavesOtherKinds) {
  rt::CancellationToken ended, installing;
  auto registry =
      registry_with({{"ended", OperationKind::Downloading},
                     {"taskless", OperationKind::Downloading},
                     {"installing", OperationKind::Installing}},
                    {{"ended", ActiveDownload{ended, std::make_shared<const int>(0)}},  // owner gone
                     {"installing", ActiveDownload{installing, {}}}});
  auto* operations = &Probe::operations(*registry);
  auto* downloads = &Probe::downloads(*registry);
  struct Case {
    std::string id;
    DownloadStop expected;
  };
  // The pair is {cancelled, operation_removed}. "ended" has a token to cancel and no live task, so
  // both happen; "taskless" has no download entry, so just its operation goes; "installing" is
  // another kind and keeps both entries, its token untouched; "unknown" changes nothing.
  for (const auto& [id, expected] : {Case{"ended", {true, true}}, Case{"taskless", {false, true}},
                                     Case{"installing", {false, false}}, Case{"unknown", {false, false}}}) {
    const auto stop = run(registry->stop_download(id));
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
  auto registry = registry_with();
  auto* downloads = &Probe::downloads(*registry);
  auto next = run(registry->begin_download(tx, "g", rt::CancellationToken()));
  ASSERT_TRUE(next);
  // Stands for the late clean-up of an earlier download of g. It names just the game, so the entry
  // is kept because the run in `next` is still alive.
  run(registry->cleanup_download_state("g"));
  EXPECT_EQ((**downloads->try_read()).count("g"), 1u);
  // Disarmed first so that dropping `next` does not clear the map itself; the removal checked
  // below is then the work of the second clean-up call.
  next->guard.disarm();
  next.reset();
  run(registry->cleanup_download_state("g"));
  EXPECT_TRUE((**downloads->try_read()).empty());
}

}  // namespace
}  // namespace vessiq::peer
