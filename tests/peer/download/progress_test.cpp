/*
 * Checks how recorded chunk bytes become the progress a download reports. The plain tests work on
 * the counters directly: a guard registers a chunk for a peer, bytes are recorded through it, and
 * dropping it takes the chunk out of flight. The fixture tests hand a coroutine to
 * drive_with_progress and read back the events it sent. Both coroutines hold a guard while they
 * run, so the last event, sent after the body has ended, must show no active peer.
 */
#include <gtest/gtest.h>

#include "download_test_support.hpp"
#include "rt/time.hpp"

namespace vessiq::peer::download::testing {
namespace {

using namespace std::chrono_literals;
using ProgressTest = DownloadTest;

std::vector<events::DownloadGameFilesProgress> progress_events(const std::vector<PeerEvent>& events) {
  return events_of<events::DownloadGameFilesProgress>(events);
}

TEST(ProgressAccounting, RetriedChunkIsCreditedOnceButReceivedTwice) {
  auto progress = DownloadProgress::make(20 * kMiB);
  {
    auto first = register_in_flight(progress, kPeerA, "G/a", 0, 16 * kMiB);
    // The guard is dropped with the chunk unfinished; its 10 MiB stay credited, and the retry is
    // measured against them.
    record_chunk_bytes(first, 10 * kMiB);
  }
  EXPECT_EQ(progress->downloaded_bytes.load(), 10 * kMiB);
  {
    auto retry = register_in_flight(progress, kPeerB, "G/a", 0, 16 * kMiB);
    // Each call adds to what this try has brought: 4 MiB, then 16 MiB + 5. Only the part above the
    // earlier 10 MiB is new, so the credit grows by 6 MiB and stops at the chunk's length.
    record_chunk_bytes(retry, 4 * kMiB);
    EXPECT_EQ(progress->downloaded_bytes.load(), 10 * kMiB);  // nothing new until the retry passes 10 MiB
    record_chunk_bytes(retry, 12 * kMiB + 5);  // 5 bytes beyond the chunk are received, not credited
  }
  EXPECT_EQ(progress->downloaded_bytes.load(), 16 * kMiB);
  EXPECT_EQ(progress->received_bytes.load(), 26 * kMiB + 5);
  EXPECT_EQ(progress->chunk_credit("G/a", 0), 16 * kMiB);
}

TEST(ProgressAccounting, InFlightCountsChunksPerPeer) {
  auto progress = DownloadProgress::make(0);
  // The optional lets a guard be dropped in mid-test. A peer stays active until its last chunk is
  // gone.
  std::optional<InFlightGuard> one(register_in_flight(progress, kPeerA, "G/a", 0, 1));
  std::optional<InFlightGuard> two(register_in_flight(progress, kPeerA, "G/a", 1, 1));
  auto other = register_in_flight(progress, kPeerB, "G/b", 0, 1);
  EXPECT_EQ(progress->in_flight_count(kPeerA), 2u);
  EXPECT_EQ(progress->active_peer_count(), 2u);
  one.reset();
  EXPECT_EQ(progress->in_flight_count(kPeerA), 1u);
  two.reset();
  EXPECT_EQ(progress->in_flight_count(kPeerA), 0u);
  EXPECT_EQ(progress->active_peer_count(), 1u);
}

TEST(ProgressAccounting, SpeedTable) {
  const auto t0 = rt::Clock::now();
  EXPECT_EQ(bytes_per_second(500, t0, t0), 500'000u);  // the same millisecond divides by one
  EXPECT_EQ(bytes_per_second(500, t0, t0 + 999us), 500'000u);
  EXPECT_EQ(bytes_per_second(0, t0, t0 + 500ms), 0u);
  EXPECT_EQ(bytes_per_second(1'000'000, t0, t0 + 500ms), 2'000'000u);
  EXPECT_EQ(bytes_per_second(1'000, t0 + 1s, t0), 1'000'000u);  // a clock that went back counts as 0 ms
  // Scaling this to a second would overflow 64 bits, so the result must stay at the maximum
  // instead of wrapping.
  EXPECT_EQ(bytes_per_second(UINT64_MAX, t0, t0), UINT64_MAX);
}

TEST_F(ProgressTest, StartAndFinalEventsAroundAQuickDownload) {
  auto progress = DownloadProgress::make(100);
  auto quick = [](std::shared_ptr<DownloadProgress> progress) -> rt::Task<Result<void>> {
    auto guard = register_in_flight(progress, kPeerA, "G/a", 0, 100);
    record_chunk_bytes(guard, 150);  // a peer that sends too much is never reported beyond the total
    co_return fail("failed anyway");
  };
  // With an hour between ticks, only the start event and the final one can appear. The final one
  // is due even though the body fails.
  auto result = run(drive_with_progress("G", progress, events(), quick(progress), 1h));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(), "failed anyway");
  const auto reported = progress_events(take_events());
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[0].downloaded_bytes, 0u);
  EXPECT_EQ(reported[0].bytes_per_second, 0u);
  EXPECT_EQ(reported[1].downloaded_bytes, 100u);
  EXPECT_EQ(reported[1].total_bytes, 100u);
  EXPECT_EQ(reported[1].active_peer_count, 0u);
  EXPECT_EQ(reported[1].id, "G");
}

TEST_F(ProgressTest, TicksReportWhileTheDownloadRunsAndZeroTotalIsNotClamped) {
  auto progress = DownloadProgress::make(0);
  auto release = rt::CancellationToken();
  auto slow = [](std::shared_ptr<DownloadProgress> progress,
                 rt::CancellationToken release) -> rt::Task<Result<void>> {
    auto guard = register_in_flight(progress, kPeerA, "G/a", 0, 0);
    record_chunk_bytes(guard, 42);
    co_await release.cancelled();
    co_return Result<void>{};
  };
  auto done = rt::unbounded_channel<Result<void>>();
  // The lambda object is gone once this statement ends, while its coroutine runs on. Everything is
  // therefore passed as a parameter, which the coroutine frame keeps, and nothing is captured.
  rt::spawn(runtime_.executor(),
            [](std::shared_ptr<DownloadProgress> progress, EventSender events, rt::Task<Result<void>> body,
               rt::Sender<Result<void>> done) -> rt::Task<void> {
              (void)done.send(co_await drive_with_progress("G", progress, events, std::move(body), 1ms));
            }(progress, events(), slow(progress, release), done.first));
  // Wait for ticks that saw the chunk in flight, then let the download end.
  std::vector<events::DownloadGameFilesProgress> seen;
  // The start event may precede the chunk's registration, so the wait also needs a latest event
  // that counts the peer. It gives up after about 10 s.
  for (int i = 0; i < 2000 && (seen.size() < 3 || seen.back().active_peer_count != 1); ++i) {
    for (auto& p : progress_events(take_events()))
      seen.push_back(p);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.back().active_peer_count, 1u);
  EXPECT_EQ(seen.back().downloaded_bytes, 42u);  // total 0: reported as is
  release.cancel();
  // The result arrives after drive_with_progress has returned, so the final event is already there
  // to be taken.
  ASSERT_TRUE(run(done.second.recv()).value());
  for (auto& p : progress_events(take_events()))
    seen.push_back(p);
  EXPECT_EQ(seen.back().active_peer_count, 0u);
}

}  // namespace
}  // namespace vessiq::peer::download::testing
