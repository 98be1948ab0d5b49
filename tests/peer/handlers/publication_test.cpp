// Publication of library scans: nothing for an unchanged library, busy games shielded, one delta per peer.

#include "handlers_support.hpp"
#include "log/capture.hpp"
#include "peer/handlers/broadcast.hpp"

namespace vessiq::peer::testing {
namespace {

class PublicationTest : public HandlersTest {
 public:
  // Runs a scan and waits for the tasks it started, so its events are queued on return. `publish`
  // forces the library event even when nothing has changed.
  void scan(bool publish) {
    const auto loaded = run(handlers::load_local_game_db(ctx_, tx_, publish));
    ASSERT_TRUE(loaded) << loaded.error().chain();
    ASSERT_TRUE(settle());
  }
  std::map<std::string, proto::GameSummary> published() {
    return run([&]() -> rt::Task<std::map<std::string, proto::GameSummary>> {
      // The map is copied out while the temporary read guard still holds the lock, so the caller
      // gets a stable snapshot.
      co_return (co_await ctx_.local_library->read())->games;
    }());
  }
  std::vector<proto::LibraryDelta> deltas(const AnsweringPeer& peer) {
    std::vector<proto::LibraryDelta> out;
    for (const auto& request : peer.requests()) {
      if (const auto* delta = std::get_if<proto::Request::LibraryDelta>(&request.value)) {
        // Checked for each delta, so a test that only counts them also proves that they name this
        // peer as the sender.
        EXPECT_EQ(delta->peer_id, ctx_.peer_id);
        out.push_back(delta->delta);
      }
    }
    return out;
  }
  // The deltas `peer` holds once it has `count` (ten seconds at most): a delta gets no answer, so its sender
  // is done before the peer has read it.
  std::vector<proto::LibraryDelta> deltas_once(const AnsweringPeer& peer, std::size_t count) {
    auto out = deltas(peer);
    // Stops as soon as enough deltas are there. On a timeout the shorter list is returned, which
    // is why callers check the size before indexing.
    for (int i = 0; i < 2000 && out.size() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      out = deltas(peer);
    }
    return out;
  }
};

TEST_F(PublicationTest, AnUnchangedScanSendsNothingUnlessPublicationIsForced) {
  // Puts a peer in the table so that a change has somewhere to go; its own game plays no part.
  add_peer("p1", sink().addr(), "h", "20240101");
  make_game("g");
  scan(false);
  EXPECT_EQ(take_events(), (std::vector<std::string>{"LocalLibraryChanged(g)"}));
  // Waiting for the first delta here keeps it from arriving late and being mistaken for one from
  // the later scans.
  ASSERT_EQ(deltas_once(sink(), 1).size(), 1u);

  log::ScopedCapture logs;
  scan(false);
  EXPECT_TRUE(take_events().empty());
  EXPECT_TRUE(
      logs->contains(log::Level::Debug, "vessiq_peer::handlers", "Skipping unchanged local library event"));
  // Forcing repeats the event for the local listener, while the peer's count is expected to stay
  // at one because the library has not changed.
  scan(true);
  EXPECT_EQ(take_events(), (std::vector<std::string>{"LocalLibraryChanged(g)"}));
  EXPECT_EQ(deltas(sink()).size(), 1u);
}

// "g" was published before it became busy and keeps its old summary, "k" was never published and
// stays hidden, and the idle "h" shows up as usual.
TEST_F(PublicationTest, ABusyGameKeepsItsPublishedSummaryUntilItsOwnRefresh) {
  make_game("g");
  scan(false);
  take_events();
  run(ctx_.operations->begin_operation(tx_, "g", OperationKind::Installing));
  run(ctx_.operations->begin_operation(tx_, "k", OperationKind::Downloading));
  make_installed("g", "new");
  make_game("k");
  make_game("h");
  scan(false);
  EXPECT_FALSE(published().at("g").installed);
  EXPECT_FALSE(published().contains("k"));
  EXPECT_TRUE(published().contains("h"));

  // Naming "g" lifts the shield for that game alone, although its operation is still registered;
  // "k" remains hidden.
  ASSERT_TRUE(run(handlers::refresh_local_library(ctx_, tx_, "g")));
  EXPECT_TRUE(published().at("g").installed);
  EXPECT_FALSE(published().contains("k"));
  const auto db =
      run([&]() -> rt::Task<std::optional<db::GameDb>> { co_return *co_await ctx_.local_game_db->read(); }());
  ASSERT_TRUE(db);
  // The shield covers the local game database as well as the published summaries.
  EXPECT_FALSE(db->games.contains("k"));
}

TEST_F(PublicationTest, EveryPeerGetsOneDeltaOfTheChange) {
  std::vector<std::unique_ptr<AnsweringPeer>> peers;
  for (int i = 0; i < 3; ++i) {
    peers.push_back(
        std::make_unique<AnsweringPeer>(runtime_, [](const proto::Request&) { return std::nullopt; }));
    add_peer("p" + std::to_string(i), peers.back()->addr(), "h", "20240101");
  }
  make_game("g");
  scan(false);
  make_installed("g", "new");
  ASSERT_TRUE(run(handlers::refresh_local_library(ctx_, tx_, "g")));
  ASSERT_TRUE(settle());
  for (const auto& peer : peers) {
    const auto received = deltas_once(*peer, 2);
    ASSERT_EQ(received.size(), 2u);
    // The second delta must start at the revision where the first one ended, or a peer could not
    // tell that it missed nothing.
    EXPECT_EQ(received[0].to_rev, received[1].from_rev);
    ASSERT_EQ(received[1].updated.size(), 1u);
    EXPECT_TRUE(received[1].updated[0].installed);
    // Indexing is possible because the loop's first pass has already waited for both deltas of
    // peers[0].
    EXPECT_EQ(received[1], deltas(*peers[0])[1]);
  }
}

TEST_F(PublicationTest, DeltasFollowTheScanRevisionEvenBackwards) {
  const auto none = std::map<std::string, proto::GameSummary>{};
  const auto g = std::map<std::string, proto::GameSummary>{{"g", summary("g", db::Availability::Ready)}};
  auto changed = g;
  changed["g"].installed = true;
  // A changed summary is reported even when the revision stays at 3, so the comparison rests on
  // the contents and not on the numbers.
  const auto same_rev = handlers::make_delta(g, 3, changed, 3);
  EXPECT_EQ(same_rev.from_rev, 3u);
  EXPECT_EQ(same_rev.updated.size(), 1u);
  const auto empty = handlers::make_delta(g, 3, g, 4);
  EXPECT_TRUE(empty.added.empty() && empty.updated.empty() && empty.removed.empty());
  // The revision going from 5 down to 2 is passed on as given, and the vanished game is still
  // listed as removed.
  const auto removed = handlers::make_delta(g, 5, none, 2);
  EXPECT_EQ(removed.to_rev, 2u);
  EXPECT_EQ(removed.removed, std::vector<std::string>{"g"});
}

}  // namespace
}  // namespace vessiq::peer::testing
