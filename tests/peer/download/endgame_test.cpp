#include "peer/download/endgame.hpp"

#include <gtest/gtest.h>

#include "download_test_support.hpp"

namespace vessiq::peer::download::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kLength = 100 * kMiB;

DownloadChunk chunk_of(std::string path, std::uint64_t offset, const SocketAddr& peer) {
  return DownloadChunk{std::move(path), peer, offset, kLength, 0};
}

// A round where A has one chunk and B two of `kLength` bytes. Times are given, so nothing here waits.
class ChunkBoardTest : public ::testing::Test {
 protected:
  ChunkBoardTest()
      : a0_(chunk_of("G/a", 0, kPeerA)),
        b0_(chunk_of("G/b", 0, kPeerB)),
        b1_(chunk_of("G/b", kLength, kPeerB)),
        board_(PeerLists{{kPeerA, {a0_}}, {kPeerB, {b0_, b1_}}}, progress_) {}

  /// A delivers its chunk in one second, and its transfer ends.
  void a_delivers_at_full_pace() {
    auto entry = board_.begin(
        a0_, kPeerA, [] {}, t0_);
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->deliver(t0_ + 1s));
    entry.reset();
    board_.peer_done(kPeerA);
  }
  std::vector<std::uint64_t> taken_by_a(rt::Clock::time_point now, bool serves = true) {
    std::vector<std::uint64_t> offsets;
    for (const auto& chunk : board_.take_behind(
             kPeerA, [&](const DownloadChunk&) { return serves; }, now)) {
      EXPECT_EQ(chunk.peer, kPeerB);
      offsets.push_back(chunk.offset);
    }
    return offsets;
  }

  const rt::Clock::time_point t0_ = rt::Clock::now();
  std::shared_ptr<DownloadProgress> progress_ = DownloadProgress::make(0);
  DownloadChunk a0_, b0_, b1_;
  ChunkBoard board_;
};

// A needs one second for a chunk. B's first chunk runs from `started` and has `arrived` bytes at `now`; its
// second waits behind it.
TEST_F(ChunkBoardTest, AnIdlePeerTakesTheChunksFarBehindPace) {
  struct Case {
    std::string name;
    rt::Duration started, now;
    std::uint64_t arrived;
    bool serves;
    std::vector<std::uint64_t> taken;
  };
  const std::vector<Case> cases{
      {"a tenth of the pace", 0s, 1s, 10 * kMiB, true, {0, kLength}},
      {"nothing arrived", 0s, 500ms, 0, true, {0, kLength}},
      {"on pace", 0s, 1s, 60 * kMiB, true, {}},
      {"half the pace", 0s, 2s, 50 * kMiB, true, {}},
      {"too early to tell", 1900ms, 2s, 0, true, {}},
      {"a file the idle peer does not offer", 0s, 1s, 10 * kMiB, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto progress = DownloadProgress::make(0);
    ChunkBoard board(PeerLists{{kPeerA, {a0_}}, {kPeerB, {b0_, b1_}}}, progress);
    auto a = board.begin(
        a0_, kPeerA, [] {}, t0_);
    ASSERT_TRUE(a);
    a->deliver(t0_ + 1s);
    a.reset();
    board.peer_done(kPeerA);
    auto b = board.begin(
        b0_, kPeerB, [] {}, t0_ + c.started);
    ASSERT_TRUE(b);
    auto guard = register_in_flight(progress, kPeerB, b0_.relative_path, b0_.offset, b0_.length);
    record_chunk_bytes(guard, c.arrived);
    std::vector<std::uint64_t> taken;
    for (const auto& chunk : board.take_behind(
             kPeerA, [&](const DownloadChunk&) { return c.serves; }, t0_ + c.now))
      taken.push_back(chunk.offset);
    EXPECT_EQ(taken, c.taken);
  }
}

TEST_F(ChunkBoardTest, APeerTakesNothingBeforeItHasDeliveredAndWhileItIsBusy) {
  auto b = board_.begin(
      b0_, kPeerB, [] {}, t0_);
  board_.peer_done(kPeerA);  // ended without delivering anything
  EXPECT_TRUE(taken_by_a(t0_ + 10s).empty());

  ChunkBoard board(PeerLists{{kPeerA, {a0_}}, {kPeerB, {b0_, b1_}}}, progress_);
  auto a = board.begin(
      a0_, kPeerA, [] {}, t0_);
  a->deliver(t0_ + 1s);
  a.reset();
  auto b_running = board.begin(
      b0_, kPeerB, [] {}, t0_);
  const auto all = [](const DownloadChunk&) { return true; };
  EXPECT_TRUE(board.take_behind(kPeerA, all, t0_ + 10s).empty());  // its own transfer has not ended
  board.peer_done(kPeerA);
  EXPECT_EQ(board.take_behind(kPeerA, all, t0_ + 10s).size(), 2u);
  EXPECT_TRUE(board.take_behind(kPeerA, all, t0_ + 10s).empty());  // busy with them
  board.peer_done(kPeerA);
  EXPECT_TRUE(board.take_behind(kPeerA, all, t0_ + 10s).empty());  // each is taken once
}

// A chunk whose own try ended without it is the retry passes' business, and so is the chunk behind it once
// its peer's transfer has ended.
TEST_F(ChunkBoardTest, AChunkThatFailedIsLeftToTheRetries) {
  a_delivers_at_full_pace();
  board_
      .begin(
          b0_, kPeerB, [] {}, t0_)
      .reset();
  EXPECT_TRUE(taken_by_a(t0_ + 10s).empty());
  board_.peer_done(kPeerB);
  EXPECT_TRUE(taken_by_a(t0_ + 10s).empty());
}

TEST_F(ChunkBoardTest, AtMostFourChunksAtATime) {
  std::vector<DownloadChunk> many;
  for (std::uint64_t i = 0; i < 6; ++i)
    many.push_back(chunk_of("G/b", i * kLength, kPeerB));
  ChunkBoard board(PeerLists{{kPeerA, {a0_}}, {kPeerB, many}}, progress_);
  auto a = board.begin(
      a0_, kPeerA, [] {}, t0_);
  a->deliver(t0_ + 1s);
  a.reset();
  board.peer_done(kPeerA);
  auto b = board.begin(
      many[2], kPeerB, [] {}, t0_);
  const auto taken = board.take_behind(
      kPeerA, [](const DownloadChunk&) { return true; }, t0_ + 10s);
  ASSERT_EQ(taken.size(), kMaxInFlightChunksPerPeer);
  EXPECT_EQ(taken[0].offset, 2 * kLength);  // the one in transfer first, then those waiting, in order
  EXPECT_EQ(taken[1].offset, 0u);
  EXPECT_EQ(taken[2].offset, kLength);
  EXPECT_EQ(taken[3].offset, 3 * kLength);
}

// The first transfer to deliver a chunk wins: the other is stopped, once, and a transfer begun afterwards is
// refused.
TEST_F(ChunkBoardTest, TheFirstDeliveryStopsTheOtherTransfer) {
  int b_stopped = 0;
  int a_stopped = 0;
  auto on_b = board_.begin(
      b0_, kPeerB, [&] { ++b_stopped; }, t0_);
  auto on_a = board_.begin(
      b0_, kPeerA, [&] { ++a_stopped; }, t0_ + 1s);
  ASSERT_TRUE(on_b);
  ASSERT_TRUE(on_a);
  EXPECT_FALSE(board_.delivered(b0_));
  EXPECT_TRUE(on_a->deliver(t0_ + 2s));
  EXPECT_TRUE(board_.delivered(b0_));
  EXPECT_EQ(b_stopped, 1);
  EXPECT_FALSE(on_b->deliver(t0_ + 3s));
  EXPECT_EQ(b_stopped, 1);
  EXPECT_EQ(a_stopped, 0);
  EXPECT_FALSE(board_.begin(
      b0_, kPeerC, [] {}, t0_ + 3s));
  EXPECT_FALSE(board_.delivered(b1_));
}

}  // namespace
}  // namespace vessiq::peer::download::testing
