/*
 * Runs two in-process peers, A and B, and checks what each one stores about the other in its peer
 * table and which events A emits. State gets there either through perform_handshake, started from
 * A, or through single requests sent to A's address from a shared test network. A plain send
 * returns before its effect on A can be relied on, so those tests poll with eventually before they
 * read the table. Table and library access goes through lock guards, which are kept short so that
 * the peers' own tasks can take the same locks.
 */
#include "peer/server/handshake.hpp"

#include <gtest/gtest.h>

#include "log/capture.hpp"
#include "peer/library/state.hpp"
#include "peer_test_support.hpp"

namespace vessiq::peer {
namespace {

using testing::TestPeer;
using Request = proto::Request;

// The id doubles as the name, so a test describes a game with one string.
proto::GameSummary game(std::string id) {
  proto::GameSummary s;
  s.id = id;
  s.name = id;
  s.downloaded = true;
  s.ovk_version = "20240101";
  return s;
}

// Replaces the peer's whole library under a single write guard. The digest comes last because it
// is computed from the games map just filled. The guard is dereferenced unchecked, so call this
// while nothing else holds the library lock.
void publish(TestPeer& peer, std::uint64_t revision, std::vector<std::string> ids) {
  auto state = peer.ctx.local_library->try_write();
  (*state)->games.clear();
  for (auto& id : ids)
    (*state)->games[id] = game(id);
  (*state)->revision = revision;
  (*state)->digest = library::compute_library_digest((*state)->games);
}

class HandshakeTest : public rt::RtTest {
 protected:
  void SetUp() override {
    a_ = std::make_unique<TestPeer>(runtime_, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
    b_ = std::make_unique<TestPeer>(runtime_, "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
    // Only B publishes a library; A stays at revision 0. Starting at 7 rather than 0 or 1 lets the
    // tests tell B's own snapshot from the revisions that deltas carry.
    publish(*b_, 7, {"quake", "doom"});
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
  }
  server::HandshakeCtx hs(TestPeer& peer) { return server::HandshakeCtx::from(peer.ctx, peer.tx); }

  // Returns a copy of the entry, so the read lock is released on return and the result stays valid
  // while the peer keeps changing its table. An unknown id gives nullopt.
  std::optional<PeerEntry> entry(TestPeer& peer, const std::string& id) {
    auto table = peer.ctx.peer_db->try_read();
    const auto* found = (*table)->find(id);
    return found ? std::optional(*found) : std::nullopt;
  }

  std::unique_ptr<TestPeer> a_, b_;
};

TEST_F(HandshakeTest, BothSidesRecordEachOtherWithLibraryRevisionAndDigest) {
  ASSERT_TRUE(run(server::perform_handshake(hs(*a_), b_->addr, std::nullopt)));
  const auto b_in_a = entry(*a_, b_->ctx.peer_id);
  ASSERT_TRUE(b_in_a);
  EXPECT_EQ(b_in_a->addr, b_->addr);
  EXPECT_EQ(b_in_a->library_rev, 7u);
  EXPECT_EQ(b_in_a->games.size(), 2u);
  EXPECT_EQ(b_in_a->library_digest, (**b_->ctx.local_library->try_read()).digest);
  EXPECT_EQ(b_in_a->features, server::supported_features());
  EXPECT_EQ(a_->event_names(), (std::vector<std::string>{"PeerDiscovered", "PeerCountUpdated", "ListGames"}));

  // B never started a handshake: it learned of A from the Hello that A sent.
  const auto a_in_b = entry(*b_, a_->ctx.peer_id);
  ASSERT_TRUE(a_in_b);
  EXPECT_EQ(a_in_b->addr, a_->addr);
  EXPECT_EQ(a_in_b->library_rev, 0u);
}

TEST_F(HandshakeTest, DeltasChainOrLeadToAResync) {
  ASSERT_TRUE(run(server::perform_handshake(hs(*a_), b_->addr, std::nullopt)));
  a_->event_names();
  // An ASSERT that fails inside this lambda leaves only the lambda, so the test body goes on to
  // its next check.
  const auto send_delta = [&](std::uint64_t from, std::uint64_t to, std::vector<std::string> added) {
    proto::LibraryDelta delta{from, to, {}, {}, {}};
    for (auto& id : added)
      delta.added.push_back(game(id));
    ASSERT_TRUE(run(net::send_message(testing::shared_network(), a_->addr,
                                      Request{Request::LibraryDelta{b_->ctx.peer_id, delta}})));
  };
  // The delta starts at 7, the revision stored by the handshake, so it chains: the revision
  // becomes 8 and the two games become three.
  send_delta(7, 8, {"hexen"});
  ASSERT_TRUE(testing::eventually(runtime_, [&]() -> rt::Task<bool> {
    co_return (*co_await a_->ctx.peer_db->read()).find(b_->ctx.peer_id)->library_rev == 8;
  }));
  EXPECT_EQ(entry(*a_, b_->ctx.peer_id)->games.size(), 3u);

  // A delta that skips: the stored library stays until a resync brings B's own snapshot (revision 7).
  send_delta(9, 10, {"heretic"});
  // The stored revision has to go back from 8 to 7, which neither delta could cause. B never
  // published hexen or heretic, so the snapshot leaves two games.
  ASSERT_TRUE(testing::eventually(runtime_, [&]() -> rt::Task<bool> {
    co_return (*co_await a_->ctx.peer_db->read()).find(b_->ctx.peer_id)->library_rev == 7;
  }));
  EXPECT_EQ(entry(*a_, b_->ctx.peer_id)->games.size(), 2u);
}

TEST_F(HandshakeTest, ADeltaForAPeerKnownOnlyByMdnsBringsItsSnapshotInstead) {
  {
    // The block drops the write guard before the request goes out, since A needs the same table to
    // handle it.
    auto table = a_->ctx.peer_db->try_write();
    (*table)->upsert_peer(b_->ctx.peer_id, b_->addr);  // as Discovery records it: no library yet
  }
  // Applied as it stands, this delta would leave revision 1 with hexen listed; waiting for 7 tells
  // the two outcomes apart.
  proto::LibraryDelta delta{0, 1, {game("hexen")}, {}, {}};
  proto::Request request = proto::Request::LibraryDelta{b_->ctx.peer_id, delta};
  ASSERT_TRUE(run(net::send_message(testing::shared_network(), a_->addr, std::move(request))));
  ASSERT_TRUE(testing::eventually(runtime_, [&]() -> rt::Task<bool> {
    co_return (*co_await a_->ctx.peer_db->read()).find(b_->ctx.peer_id)->library_rev == 7;
  }));
  const auto b_in_a = entry(*a_, b_->ctx.peer_id);
  EXPECT_EQ(b_in_a->games.size(), 2u);  // B's own library, not the lone delta
  EXPECT_FALSE(b_in_a->games.contains("hexen"));
}

TEST_F(HandshakeTest, GoodbyeAndDeltaCountOnlyFromThePeersOwnAddress) {
  log::ScopedCapture capture;
  {
    auto table = a_->ctx.peer_db->try_write();
    (*table)->upsert_peer("far", *proto::SocketAddr::parse("10.9.9.9:1"));
  }
  ASSERT_TRUE(run(net::send_message(testing::shared_network(), a_->addr, Request{Request::Goodbye{"far"}})));
  ASSERT_TRUE(run(net::send_message(
      testing::shared_network(), a_->addr,
      Request{Request::LibraryDelta{"far", proto::LibraryDelta{0, 1, {game("x")}, {}, {}}}})));
  // A dropped request changes nothing in the table, so the log lines are the only sign that A has
  // handled it. Checking the entry before both appear would prove nothing.
  EXPECT_TRUE(testing::eventually(runtime_, [&]() -> rt::Task<bool> {
    co_return capture->contains_text("Ignoring library delta for peer far sent from");
  }));
  EXPECT_TRUE(testing::eventually(runtime_, [&]() -> rt::Task<bool> {
    co_return capture->contains_text("Ignoring Goodbye for peer far sent from Some(127.0.0.1:");
  }));
  EXPECT_TRUE(entry(*a_, "far"));
  EXPECT_TRUE(entry(*a_, "far")->games.empty());

  ASSERT_TRUE(run(server::perform_handshake(hs(*a_), b_->addr, std::nullopt)));
  // Takes out the handshake's own events, which include a ListGames that the wait below could
  // otherwise mistake for the one after the Goodbye.
  a_->event_names();
  ASSERT_TRUE(run(
      net::send_message(testing::shared_network(), a_->addr, Request{Request::Goodbye{b_->ctx.peer_id}})));
  ASSERT_TRUE(testing::eventually(runtime_, [&]() -> rt::Task<bool> {
    co_return (*co_await a_->ctx.peer_db->read()).find(b_->ctx.peer_id) == nullptr;
  }));
  // Connection events are filtered out, and the rest must match in exact order.
  auto seen = a_->wait_for_event("ListGames");
  std::erase_if(
      seen, [](const std::string& name) { return name == "PeerConnected" || name == "PeerDisconnected"; });
  EXPECT_EQ(seen, (std::vector<std::string>{"PeerLost", "PeerCountUpdated", "ListGames"}));
}

TEST_F(HandshakeTest, InboundHelloIsRecordedAtTheSendersOwnIp) {
  proto::Hello hello{"cccccccccccccccccccccccccccccccc",
                     proto::kProtoVersion,
                     *proto::SocketAddr::parse("10.1.2.3:4000"),
                     {3, {game("doom")}},
                     server::supported_features()};
  auto ack = run(net::exchange_hello(testing::shared_network(), a_->addr, hello));
  ASSERT_TRUE(ack) << ack.error().chain();
  EXPECT_EQ(ack->peer_id, a_->ctx.peer_id);
  EXPECT_EQ(ack->listen_addr, a_->addr);
  // Read without polling, so this relies on A recording the sender before its ack arrives.
  const auto c = entry(*a_, hello.peer_id);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->addr, *proto::SocketAddr::parse("127.0.0.1:4000"));
  EXPECT_EQ(c->library_rev, 3u);
}

TEST_F(HandshakeTest, IncompatibleOrSelfHellosAreAnsweredButNotRecorded) {
  log::ScopedCapture capture;
  proto::Hello old{"cccccccccccccccccccccccccccccccc", 3, a_->addr, {}, {}};
  ASSERT_TRUE(run(net::exchange_hello(testing::shared_network(), a_->addr, old)));
  // Uses the current protocol version, so only the peer id can be the reason for ignoring it.
  proto::Hello self{a_->ctx.peer_id, proto::kProtoVersion, a_->addr, {}, {}};
  ASSERT_TRUE(run(net::exchange_hello(testing::shared_network(), a_->addr, self)));
  EXPECT_EQ((**a_->ctx.peer_db->try_read()).size(), 0u);
  EXPECT_TRUE(capture->contains_text("Incompatible protocol from Some(127.0.0.1:"));
  EXPECT_TRUE(
      capture->contains(log::Level::Trace, "vessiq_peer::services::handshake", "Ignoring hello from self"));
}

}  // namespace
}  // namespace vessiq::peer
