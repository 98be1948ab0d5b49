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

struct Maps {
  SharedActiveOperations operations =
      make_shared_lock<ActiveOperationsMap>({{"g", OperationKind::Downloading}});
  SharedActiveDownloads downloads = make_shared_lock<ActiveDownloadsMap>({{"g", rt::CancellationToken()}});
};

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
  const auto token = (**maps.downloads->try_read()).at("g");
  { OperationGuard guard("g", maps.operations, maps.downloads, tx); }
  EXPECT_TRUE(capture->contains(log::Level::Error, "vessiq_peer::context", kGuardError));
  EXPECT_TRUE((**maps.operations->try_read()).empty());
  EXPECT_TRUE((**maps.downloads->try_read()).empty());
  EXPECT_FALSE(token.is_cancelled());  // released, not cancelled
  EXPECT_EQ(published(rx), std::vector<std::vector<ActiveOperation>>{{}});
}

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
    auto held = co_await maps.operations->write();
    { OperationGuard guard("g", maps.operations, maps.downloads, tx); }
    EXPECT_EQ(held->size(), 1u);  // not touched while we hold the lock
    EXPECT_TRUE((**maps.downloads->try_read()).empty());
  }());
  const auto ops = maps.operations;
  EXPECT_TRUE(run([ops]() -> rt::Task<bool> {
    const auto deadline = rt::Clock::now() + std::chrono::seconds(20);  // bounds a failure only
    while (rt::Clock::now() < deadline) {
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
  auto held = maps.operations->try_write();
  { OperationGuard guard("g", maps.operations, tx); }
  EXPECT_TRUE(capture->contains(log::Level::Error, "vessiq_peer::context",
                                "Cannot clean operation state for g: no async runtime is available"));
  EXPECT_EQ((**held).size(), 1u);
}

}  // namespace
}  // namespace vessiq::peer
