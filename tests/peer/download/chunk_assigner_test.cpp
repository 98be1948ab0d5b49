/*
 * Drives the scheduling of chunk downloads without a network, at two levels. ChunkAssigner is
 * asked directly for rounds, to see how files are cut and spread over peers; download_all_chunks
 * is run whole against a FakeFetch, to see how failures, retries and cancellation play out.
 * FakeFetch records the chunks it is handed, so tries() gives the order of peers for one chunk,
 * while the fixture's event channel shows which chunks were reported as delivered. The channel
 * lasts for a whole test, so loops over several cases empty it between them.
 */
#include <gtest/gtest.h>

#include "download_test_support.hpp"
#include "log/capture.hpp"
#include "peer/download/peer_addresses.hpp"
#include "rt/time.hpp"

namespace vessiq::peer::download::testing {
namespace {

using log::Level;

constexpr std::string_view kTarget = "vessiq_peer::download::orchestrator";

// The defaulted comparison lets whole placements be compared with one EXPECT_EQ.
struct Placed {
  SocketAddr peer;
  std::uint64_t offset;
  std::uint64_t length;
  bool operator==(const Placed&) const = default;
};

// The chunks of `path` in file order, with the peer each was given to.
std::vector<Placed> placement(const PeerLists& lists, const std::string& path) {
  std::vector<Placed> out;
  for (const auto& [peer, chunks] : lists) {
    for (const auto& chunk : chunks) {
      if (chunk.relative_path == path)
        out.push_back({peer, chunk.offset, chunk.length});
    }
  }
  // The lists are grouped by peer, so a file spread A, B, A may be gathered as chunks 0, 2, 1;
  // sorting by offset restores file order.
  std::ranges::sort(out, {}, &Placed::offset);
  return out;
}

std::vector<events::DownloadGameFileChunkFinished> chunk_events(const std::vector<PeerEvent>& events) {
  return events_of<events::DownloadGameFileChunkFinished>(events);
}

// Used as FakeFetch::whole_peer: an error here fails the whole transfer before a chunk's behaviour
// runs, yet the chunks still count as tried.
std::optional<Error> peer_b_explodes(const PeerTransfer& transfer) {
  if (transfer.peer == kPeerB)
    return Error("peer exploded");
  return std::nullopt;
}

// The offset in the error text tells which chunk an expected failure came from. The coroutine
// reads `fails` from the lambda object, not from its own frame, so that object must outlive the
// task; keeping it in FakeFetch::behaviour does this while the fake lives.
ChunkBehaviour failing(std::function<bool(const PeerTransfer&, const DownloadChunk&)> fails) {
  return [fails](const PeerTransfer& transfer, const DownloadChunk& chunk) -> rt::Task<Result<void>> {
    if (fails(transfer, chunk))
      co_return fail("boom at {}", chunk.offset);
    co_return Result<void>{};
  };
}

using SchedulerTest = DownloadTest;

TEST_F(SchedulerTest, CuttingTable) {
  FakeFetch fake;
  const auto ctx = context({kPeerA}, fake);
  // An exact multiple of the chunk size gets no empty tail chunk. An empty file still gets one
  // chunk of length 0, while a directory gets none, even with a size of 77.
  const auto lists = ChunkAssigner({file("G", "G/exact", kChunkSize), file("G", "G/over", kChunkSize + 1),
                                    file("G", "G/empty", 0), file("G", "G/dir", 77, true)},
                                   ctx)
                         .next_round();
  EXPECT_EQ(placement(lists, "G/exact"), (std::vector<Placed>{{kPeerA, 0, kChunkSize}}));
  EXPECT_EQ(placement(lists, "G/over"),
            (std::vector<Placed>{{kPeerA, 0, kChunkSize}, {kPeerA, kChunkSize, 1}}));
  EXPECT_EQ(placement(lists, "G/empty"), (std::vector<Placed>{{kPeerA, 0, 0}}));
  EXPECT_TRUE(placement(lists, "G/dir").empty());
}

TEST_F(SchedulerTest, ChunksAreBalancedByBytes) {
  FakeFetch fake;
  {
    const auto ctx = context({kPeerA, kPeerB}, fake);
    // A and B hold one full chunk each when the third is placed, and the tie goes to A. The last
    // length is what remains: 300 MiB less two chunks of 128 MiB is 44 MiB, or 46,137,344 bytes.
    EXPECT_EQ(placement(ChunkAssigner({file("G", "G/big", 300 * kMiB)}, ctx).next_round(), "G/big"),
              (std::vector<Placed>{{kPeerA, 0, kChunkSize},
                                   {kPeerB, kChunkSize, kChunkSize},
                                   {kPeerA, 2 * kChunkSize, 46'137'344}}));
  }
  {
    // The first file only on A; the second (counter 2, start A) goes to B, which has fewer bytes. An empty
    // peer list counts as no list.
    const auto ctx = context({kPeerA, kPeerB}, fake, {{"G/only-a", {kPeerA}}, {"G/both", {}}});
    const auto lists =
        ChunkAssigner({file("G", "G/only-a", 2 * kChunkSize), file("G", "G/both", kChunkSize)}, ctx)
            .next_round();
    // B has no bytes at all when the second chunk is placed, but the file's own peer list keeps it
    // on A.
    EXPECT_EQ(placement(lists, "G/only-a"),
              (std::vector<Placed>{{kPeerA, 0, kChunkSize}, {kPeerA, kChunkSize, kChunkSize}}));
    EXPECT_EQ(placement(lists, "G/both"), (std::vector<Placed>{{kPeerB, 0, kChunkSize}}));
  }
}

// Chunks are cut a round at a time, and the balance by bytes goes on from one round to the next.
TEST_F(SchedulerTest, RoundsCutAtMostTheirShare) {
  FakeFetch fake;
  const auto ctx = context({kPeerA, kPeerB}, fake);
  const std::vector files{file("G", "G/a", 3 * kChunkSize), file("G", "G/b", 10)};
  ChunkAssigner assigner(files, ctx);
  std::vector<std::vector<Placed>> rounds;
  // An empty result is the sign that the files are used up, so the loop also checks that the
  // assigner comes to an end.
  for (auto lists = assigner.next_round(2); !lists.empty(); lists = assigner.next_round(2)) {
    auto placed = placement(lists, "G/a");
    const auto b = placement(lists, "G/b");
    placed.insert(placed.end(), b.begin(), b.end());
    rounds.push_back(placed);
  }
  // The second round starts with A and B level at one chunk each, so the last chunk of G/a goes to
  // A. That leaves B with fewer bytes, and G/b goes there. Were the byte counts reset between
  // rounds, this test alone could not tell, since they would be level then too.
  EXPECT_EQ(rounds, (std::vector<std::vector<Placed>>{
                        {{kPeerA, 0, kChunkSize}, {kPeerB, kChunkSize, kChunkSize}},
                        {{kPeerA, 2 * kChunkSize, kChunkSize}, {kPeerB, 0, 10}},
                    }));
}

// A file that claims the largest sizes costs one round of chunks, not the chunks of its whole claimed size:
// the download fails once that round's chunks have spent their tries.
TEST_F(SchedulerTest, AHugeFileHoldsOneRoundOfChunks) {
  // Both sizes are near the top of the 64-bit range, so sums of offset and length are exercised
  // there as well.
  for (const std::uint64_t size : {std::uint64_t{1} << 63, UINT64_MAX}) {
    FakeFetch fake;
    fake.behaviour = failing([](const PeerTransfer&, const DownloadChunk&) { return true; });
    const auto ctx = context({kPeerA, kPeerB}, fake);
    auto result = run(download_all_chunks({file("G", "G/huge", size)}, ctx));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().chain().starts_with("Retry budget exhausted for chunk: G/huge"))
        << result.error().chain();
    // Every chunk of the round fails until its tries are spent. A larger count would mean that
    // another round was cut after the failure.
    EXPECT_EQ(fake.calls().size(), kChunksPerRound * kMaxChunkAttempts);
    (void)take_events();
  }
}

TEST_F(SchedulerTest, AllDeliveredMeansNoRetryPass) {
  log::ScopedCapture capture;
  FakeFetch fake;
  const auto ctx = context({kPeerA, kPeerB}, fake);
  const auto files =
      std::vector{file("G", "G/big", 300 * kMiB), file("G", "G/empty", 0), file("G", "G/d", 0, true)};
  ASSERT_TRUE(run(download_all_chunks(files, ctx)));
  const auto chunks = chunk_events(take_events());
  // 300 MiB makes three chunks and the empty file one of length 0; the directory adds nothing.
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(fake.calls().size(), 4u);
  const auto empty = std::ranges::find(chunks, std::string("G/empty"),
                                       &events::DownloadGameFileChunkFinished::relative_path);
  ASSERT_NE(empty, chunks.end());
  EXPECT_EQ(empty->length, 0u);
  EXPECT_FALSE(capture->contains_text("Retrying"));
}

// A list with just a directory and an empty list both succeed at once, without a call to the
// transport.
TEST_F(SchedulerTest, NothingToFetchStartsNoTask) {
  FakeFetch fake;
  const auto ctx = context({kPeerA}, fake);
  EXPECT_TRUE(run(download_all_chunks({file("G", "G/d", 5, true)}, ctx)));
  EXPECT_TRUE(run(download_all_chunks({}, ctx)));
  EXPECT_TRUE(fake.calls().empty());
}

// A chunk that keeps failing on B goes to C, then A, and is given up; one that fails once on C is delivered
// by A.
TEST_F(SchedulerTest, FailedChunksMoveToTheNextPeerUntilTheBudgetIsSpent) {
  log::ScopedCapture capture;
  FakeFetch fake;
  // The second chunk fails on every try, the third only on its first, when its attempts are still
  // 0. The first pass puts the three chunks on A, B and C in turn.
  fake.behaviour = failing([](const PeerTransfer&, const DownloadChunk& chunk) {
    return chunk.offset == kChunkSize || (chunk.offset == 2 * kChunkSize && chunk.attempts == 0);
  });
  const auto ctx = context({kPeerA, kPeerB, kPeerC}, fake);
  auto result = run(download_all_chunks({file("G", "G/big", 3 * kChunkSize)}, ctx));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(),
            fmt::format("Retry budget exhausted for chunk: G/big: boom at {}", kChunkSize));
  // A retry takes the next peer in the context's order and wraps at the end: B, C, then A. The
  // third try spends the budget.
  EXPECT_EQ(fake.tries("G/big", kChunkSize), (std::vector{kPeerB, kPeerC, kPeerA}));
  EXPECT_EQ(fake.tries("G/big", 2 * kChunkSize), (std::vector{kPeerC, kPeerA}));
  EXPECT_EQ(fake.tries("G/big", 0), (std::vector{kPeerA}));

  const auto chunks = chunk_events(take_events());
  ASSERT_EQ(chunks.size(), 2u);
  // The first event is for the chunk at offset 0, delivered in the first pass; this one comes from
  // the retry pass and must name A, not C, where the chunk was first placed.
  EXPECT_EQ(chunks[1].offset, 2 * kChunkSize);
  EXPECT_EQ(chunks[1].peer_addr, kPeerA);
  EXPECT_TRUE(
      capture->contains(Level::Warn, kTarget,
                        fmt::format("Failed to download chunk from 10.0.0.2:4000: boom at {}", kChunkSize)));
  EXPECT_TRUE(capture->contains(Level::Info, kTarget, "Retrying 2 failed chunks"));
  EXPECT_TRUE(capture->contains(Level::Error, kTarget,
                                "Retry failed for chunk: Retry budget exhausted for chunk: G/big"));
}

// A chunk whose budget is spent on peers that declined it (busy installing it, restarting) still goes to a
// holder that has not tried it, once each; it is given up only when every holder has failed it.
TEST_F(SchedulerTest, ASpentBudgetStillTriesEveryHolderOnce) {
  const SocketAddr peer_d = addr("10.0.0.4:4000");
  struct Case {
    std::string name;
    std::vector<SocketAddr> peers;
    std::vector<SocketAddr> tries;
    std::string result;
  };
  // Three failed tries spend the budget. In the first case D has not been tried yet and gets a
  // fourth; in the second no such holder is left, so the chunk is given up after three.
  const std::vector<Case> cases{
      {"the fourth holder serves", {kPeerA, kPeerB, kPeerC, peer_d}, {kPeerA, kPeerB, kPeerC, peer_d}, "ok"},
      {"every holder fails",
       {kPeerA, kPeerB, kPeerC},
       {kPeerA, kPeerB, kPeerC},
       "Retry budget exhausted for chunk: G/x: boom at 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFetch fake;
    fake.behaviour =
        failing([&](const PeerTransfer& transfer, const DownloadChunk&) { return transfer.peer != peer_d; });
    const auto ctx = context(c.peers, fake);
    auto result = run(download_all_chunks({file("G", "G/x", 10)}, ctx));
    EXPECT_EQ(result ? "ok" : result.error().chain(), c.result);
    EXPECT_EQ(fake.tries("G/x", 0), c.tries);
    (void)take_events();
  }
}

TEST_F(SchedulerTest, SinglePeerRetriesOnItselfAndTheLastGivenUpChunkIsTheResult) {
  log::ScopedCapture capture;
  FakeFetch fake;
  fake.behaviour = failing([](const PeerTransfer&, const DownloadChunk&) { return true; });
  const auto ctx = context({kPeerA}, fake);
  auto result = run(download_all_chunks({file("G", "G/two", kChunkSize + 10)}, ctx));
  ASSERT_FALSE(result);
  // Both chunks are given up, but the call returns one error: that of the chunk at kChunkSize, not
  // the one at offset 0.
  EXPECT_EQ(result.error().chain(),
            fmt::format("Retry budget exhausted for chunk: G/two: boom at {}", kChunkSize));
  EXPECT_EQ(fake.tries("G/two", 0), (std::vector{kPeerA, kPeerA, kPeerA}));
  EXPECT_EQ(fake.tries("G/two", kChunkSize), (std::vector{kPeerA, kPeerA, kPeerA}));
  std::size_t given_up = 0;
  for (const auto& record : capture->records())
    given_up += record.level == Level::Error && record.message.starts_with("Retry failed for chunk");
  // The log still names both chunks, so the one missing from the result isn't lost without trace.
  EXPECT_EQ(given_up, 2u);
  EXPECT_TRUE(chunk_events(take_events()).empty());
}

TEST_F(SchedulerTest, WholePeerFailureInTheFirstPassIsRecordedWithoutRetry) {
  FakeFetch fake;
  fake.whole_peer = peer_b_explodes;
  const auto ctx = context({kPeerA, kPeerB}, fake);
  auto result = run(download_all_chunks({file("G", "G/big", 2 * kChunkSize)}, ctx));
  ASSERT_FALSE(result);
  // The error comes back without the "Retry budget exhausted" prefix, because a transfer that
  // fails as a whole in the first pass is not retried. A's chunk is still delivered and reported.
  EXPECT_EQ(result.error().chain(), "peer exploded");
  EXPECT_EQ(fake.tries("G/big", kChunkSize), (std::vector{kPeerB}));
  const auto chunks = chunk_events(take_events());
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].peer_addr, kPeerA);
}

TEST_F(SchedulerTest, WholePeerFailureInARetryPassSpendsTheBudget) {
  FakeFetch fake;
  fake.behaviour = failing([](const PeerTransfer&, const DownloadChunk&) { return true; });
  fake.whole_peer = [](const PeerTransfer& transfer) -> std::optional<Error> {
    // Attempts above 0 mark a transfer of a retry pass. The first pass thus fails chunk by chunk
    // with "boom", and the later ones fail as whole transfers.
    if (transfer.chunks.front().attempts > 0)
      return Error("peer exploded");
    return std::nullopt;
  };
  const auto ctx = context({kPeerA, kPeerB}, fake);
  auto result = run(download_all_chunks({file("G", "G/a", 10)}, ctx));
  ASSERT_FALSE(result);
  // The words "after connection failure" set this way of spending the budget apart from chunks
  // that fail one by one.
  EXPECT_EQ(result.error().chain(),
            "Retry budget exhausted for chunk after connection failure: G/a: peer exploded");
  EXPECT_EQ(fake.tries("G/a", 0), (std::vector{kPeerA, kPeerB, kPeerA}));
}

// B's failure is recorded first; the cancellation while the first pass waits for A wins over it.
TEST_F(SchedulerTest, CancellationWhileWaitingEndsTheCallAndSendsNothingMore) {
  FakeFetch fake;
  fake.whole_peer = peer_b_explodes;
  fake.behaviour = [](const PeerTransfer& transfer, const DownloadChunk&) -> rt::Task<Result<void>> {
    // Holds A's transfer open until the test cancels, which keeps the first pass waiting.
    co_await transfer.cancel.cancelled();
    co_return Result<void>{};
  };
  // B is listed first so that it gets the chunk at offset 0 and fails at once, while A gets the
  // one at kChunkSize and waits.
  auto ctx = context({kPeerB, kPeerA}, fake);
  auto done = rt::unbounded_channel<Result<void>>();
  // The download runs on the runtime because this thread has to cancel it midway; run() would
  // block here. Context and sender are passed as parameters, which are copied into the coroutine's
  // frame: captures would die with the temporary lambda at the end of this statement.
  rt::spawn(runtime_.executor(),
            [](ChunkDownloadContext ctx, rt::Sender<Result<void>> done) -> rt::Task<void> {
              const std::vector files{file("G", "G/big", 2 * kChunkSize)};
              (void)done.send(co_await download_all_chunks(files, ctx));
            }(ctx, done.first));
  // Waits up to 10 seconds (2000 times 5 ms) for A to be handed its chunk. Cancelling sooner could
  // end the call before that, and the check below would fail.
  for (int i = 0; i < 2000 && fake.tries("G/big", kChunkSize).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(fake.tries("G/big", kChunkSize), (std::vector{kPeerA}));
  cancel_.cancel();
  auto result = run(done.second.recv());
  // The outer result says that the channel delivered something; the inner one is the download's
  // own.
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().chain(), "download cancelled for game G");
  EXPECT_TRUE(chunk_events(take_events()).empty());
}

// The retry passes find the peers where the peer table holds them when each pass begins: a peer that came
// back at another port is tried there, one that left is passed over, and a chunk with no peer left fails at
// once.
TEST_F(SchedulerTest, RetriesGoWhereThePeerTableHoldsThePeersNow) {
  const SocketAddr moved_a = addr("10.0.0.1:4001");
  const SocketAddr unknown = addr("10.0.0.9:4000");
  struct Case {
    std::string name;
    std::vector<SocketAddr> peers;
    // What happens to the table while the chunk's first try (on the first peer) fails.
    std::function<void(PeerDb&)> meanwhile;
    std::vector<SocketAddr> tries;
    std::string result;  // "ok", or the error's text
  };
  // Peers are followed by their id in the table, not by address. In "next moved" the chunk goes to
  // b, which by then sits at moved_a. An address without an entry has nothing to follow, so "not
  // in the table" is tried again where it was.
  const std::vector<Case> cases{
      {"moved", {kPeerA}, [&](PeerDb& table) { table.upsert_peer("a", moved_a); }, {kPeerA, moved_a}, "ok"},
      {"next moved",
       {kPeerA, kPeerB},
       [&](PeerDb& table) { table.upsert_peer("b", moved_a); },
       {kPeerA, moved_a},
       "ok"},
      {"next left",
       {kPeerA, kPeerB, kPeerC},
       [](PeerDb& table) { table.remove_peer("b"); },
       {kPeerA, kPeerC},
       "ok"},
      {"all left",
       {kPeerA, kPeerB},
       [](PeerDb& table) {
         table.remove_peer("a");
         table.remove_peer("b");
       },
       {kPeerA},
       "No peer left to retry chunk: G/x"},
      {"not in the table", {unknown}, [](PeerDb&) {}, {unknown, unknown}, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes the table, so each gets a new one.
    auto table = std::make_shared<rt::RwLock<PeerDb>>();
    {
      // The block gives the write lock back before the table is read below and written again
      // during the download.
      auto db = table->try_write();
      (*db)->upsert_peer("a", kPeerA);
      (*db)->upsert_peer("b", kPeerB);
      (*db)->upsert_peer("c", kPeerC);
    }
    FakeFetch fake;
    fake.behaviour = [&](const PeerTransfer&, const DownloadChunk& chunk) -> rt::Task<Result<void>> {
      // Only the first try fails, and it changes the table on the way; the second succeeds
      // wherever it lands, so the list of tries shows where the retry was sent.
      if (chunk.attempts > 0)
        co_return Result<void>{};
      {
        auto db = co_await table->write();
        c.meanwhile(*db);
      }
      co_return fail("gone");
    };
    auto ctx = context(c.peers, fake);
    ctx.peer_db = table;
    // The ids are taken before the download starts, while the table still holds the old addresses.
    // The fixture's context() sets neither the table nor the ids.
    ctx.peer_ids = peer_ids_at(**table->try_read(), c.peers);
    auto result = run(download_all_chunks({file("G", "G/x", 10)}, ctx));
    EXPECT_EQ(result ? "ok" : result.error().chain(), c.result);
    EXPECT_EQ(fake.tries("G/x", 0), c.tries);
    const auto chunks = chunk_events(take_events());
    if (c.result == "ok") {
      ASSERT_EQ(chunks.size(), 1u);
      // The event must name the address that served the chunk in the end, which for a moved peer
      // is the new one.
      EXPECT_EQ(chunks[0].peer_addr, c.tries.back());
    }
  }
}

}  // namespace
}  // namespace vessiq::peer::download::testing
