#include "peer/server/handshake.hpp"

#include <gtest/gtest.h>

#include "log/capture.hpp"
#include "peer/library/state.hpp"
#include "support/peer_test_support.hpp"

namespace vessiq::peer {
namespace {

using testing::TestPeer;
using Request = proto::Request;

proto::GameSummary game(std::string id) {
  proto::GameSummary s;
  s.id = id;
  s.name = id;
  s.downloaded = true;
  s.ovk_version = "20240101";
  return s;
}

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
    publish(*b_, 7, {"quake", "doom"});
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
  }
  server::HandshakeCtx hs(TestPeer& peer) { return server::HandshakeCtx::from(peer.ctx, peer.tx); }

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

  const auto a_in_b = entry(*b_, a_->ctx.peer_id);
  ASSERT_TRUE(a_in_b);
  EXPECT_EQ(a_in_b->addr, a_->addr);
  EXPECT_EQ(a_in_b->library_rev, 0u);
}

TEST_F(HandshakeTest, DeltasChainOrLeadToAResync) {
  ASSERT_TRUE(run(server::perform_handshake(hs(*a_), b_->addr, std::nullopt)));
  a_->event_names();
  const auto send_delta = [&](std::uint64_t from, std::uint64_t to, std::vector<std::string> added) {
    proto::LibraryDelta delta{from, to, {}, {}, {}};
    for (auto& id : added)
      delta.added.push_back(game(id));
    ASSERT_TRUE(run(net::send_message(testing::shared_network(), a_->addr,
                                      Request{Request::LibraryDelta{b_->ctx.peer_id, delta}})));
  };
  send_delta(7, 8, {"hexen"});
  ASSERT_TRUE(testing::eventually(runtime_, [&]() -> rt::Task<bool> {
    co_return (*co_await a_->ctx.peer_db->read()).find(b_->ctx.peer_id)->library_rev == 8;
  }));
  EXPECT_EQ(entry(*a_, b_->ctx.peer_id)->games.size(), 3u);

  // A delta that skips: the stored library stays until a resync brings B's own snapshot (revision 7).
  send_delta(9, 10, {"heretic"});
  ASSERT_TRUE(testing::eventually(runtime_, [&]() -> rt::Task<bool> {
    co_return (*co_await a_->ctx.peer_db->read()).find(b_->ctx.peer_id)->library_rev == 7;
  }));
  EXPECT_EQ(entry(*a_, b_->ctx.peer_id)->games.size(), 2u);
}

TEST_F(HandshakeTest, ADeltaForAPeerKnownOnlyByMdnsBringsItsSnapshotInstead) {
  {
    auto table = a_->ctx.peer_db->try_write();
    (*table)->upsert_peer(b_->ctx.peer_id, b_->addr);  // as Discovery records it: no library yet
  }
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

// Peers that share one IP (here 127.0.0.1) cannot be told apart by the sending address: their deltas and
// Goodbyes are checked with the address the table holds.
TEST_F(HandshakeTest, DeltasAndGoodbyesFromASharedIpAreCheckedWithTheRecordedAddress) {
  log::ScopedCapture capture;
  TestPeer c(runtime_, "cccccccccccccccccccccccccccccccc");
  ASSERT_TRUE(run(server::perform_handshake(hs(*a_), b_->addr, std::nullopt)));
  ASSERT_TRUE(run(server::perform_handshake(hs(*a_), c.addr, std::nullopt)));

  publish(*b_, 8, {"quake", "doom", "hexen"});
  proto::LibraryDelta delta{7, 8, {game("hexen")}, {}, {}};
  ASSERT_TRUE(run(net::send_message(testing::shared_network(), a_->addr,
                                    Request{Request::LibraryDelta{b_->ctx.peer_id, delta}})));
  ASSERT_TRUE(testing::eventually(runtime_, [&]() -> rt::Task<bool> {
    co_return (*co_await a_->ctx.peer_db->read()).find(b_->ctx.peer_id)->library_rev == 8;
  }));
  EXPECT_TRUE(entry(*a_, b_->ctx.peer_id)->games.contains("hexen"));  // from B's own snapshot

  // A Goodbye in B's name while B still answers at its address: B stays.
  ASSERT_TRUE(run(
      net::send_message(testing::shared_network(), a_->addr, Request{Request::Goodbye{b_->ctx.peer_id}})));
  ASSERT_TRUE(testing::eventually(runtime_, [&]() -> rt::Task<bool> {
    co_return capture->contains_text("Peer " + b_->ctx.peer_id + " still answers at " + b_->addr.to_string());
  }));
  EXPECT_TRUE(entry(*a_, b_->ctx.peer_id));

  // B really leaves: its Goodbye removes it once its address no longer answers.
  const auto b_id = b_->ctx.peer_id;
  b_.reset();
  a_->event_names();
  ASSERT_TRUE(run(net::send_message(testing::shared_network(), a_->addr, Request{Request::Goodbye{b_id}})));
  auto seen = a_->wait_for_event("ListGames");
  std::erase_if(
      seen, [](const std::string& name) { return name == "PeerConnected" || name == "PeerDisconnected"; });
  EXPECT_EQ(seen, (std::vector<std::string>{"PeerLost", "PeerCountUpdated", "ListGames"}));
  EXPECT_FALSE(entry(*a_, b_id));
  EXPECT_TRUE(entry(*a_, c.ctx.peer_id));
}

// A Hello that claims a known peer from another IP moves the entry only when the recorded address no longer
// answers with that id.
TEST_F(HandshakeTest, AHelloClaimingAKnownPeerFromAnotherIpNeedsTheRecordedAddressSilent) {
  log::ScopedCapture capture;
  ASSERT_TRUE(run(server::perform_handshake(hs(*a_), b_->addr, std::nullopt)));
  {
    auto table = a_->ctx.peer_db->try_write();
    (*table)->upsert_peer("ghost", *proto::SocketAddr::parse("127.0.0.1:9"));
  }
  const auto far = *proto::SocketAddr::parse("10.9.9.9:5555");
  const auto claim = [&](std::string id) {
    proto::Hello hello{std::move(id),
                       proto::kProtoVersion,
                       *proto::SocketAddr::parse("10.9.9.9:4000"),
                       {1, {game("fake")}},
                       server::supported_features()};
    auto ack = run(server::accept_inbound_hello(hs(*a_), std::move(hello), far));
    ASSERT_TRUE(ack) << ack.error().chain();
    EXPECT_EQ(ack->peer_id, a_->ctx.peer_id);  // every Hello gets the local HelloAck
  };
  claim(b_->ctx.peer_id);
  claim("ghost");
  ASSERT_TRUE(testing::eventually(runtime_, [&]() -> rt::Task<bool> {
    co_return capture->contains_text("Ignoring hello for peer " + b_->ctx.peer_id) &&
        (*co_await a_->ctx.peer_db->read()).find("ghost")->addr.port == 4000;
  }));
  EXPECT_EQ(entry(*a_, b_->ctx.peer_id)->addr, b_->addr);
  EXPECT_EQ(entry(*a_, b_->ctx.peer_id)->library_rev, 7u);
  EXPECT_EQ(entry(*a_, "ghost")->addr, *proto::SocketAddr::parse("10.9.9.9:4000"));
}

// A delta that arrives while a resync of its peer waits for an older snapshot: the resync runs once more.
TEST_F(HandshakeTest, ADeltaDuringAResyncIsNotLostToAnOlderSnapshot) {
  const std::string f(32, 'f');
  rt::CancellationToken release;
  auto self = std::make_shared<proto::SocketAddr>();
  auto answers = std::make_shared<std::atomic<int>>(0);
  testing::ScriptedPeer fake(runtime_, [=](quic::SendStream send, Bytes) -> rt::Task<void> {
    const bool first = answers->fetch_add(1) == 0;
    if (first)
      co_await release.cancelled();
    proto::LibrarySnapshot library{first ? 7u : 8u, {game("quake")}};
    if (!first)
      library.games.push_back(game("hexen"));
    proto::HelloAck ack{f, proto::kProtoVersion, *self, std::move(library), server::supported_features()};
    const proto::Response answer{proto::Response::HelloAck{std::move(ack)}};
    co_await testing::answer_with(send, answer);
    (void)co_await send.finish();
  });
  *self = fake.addr;
  {
    auto table = a_->ctx.peer_db->try_write();
    (*table)->upsert_peer(f, fake.addr);
    auto* stored = (*table)->find(f);
    stored->has_snapshot = true;
    stored->library_rev = 7;
    stored->games["quake"] = game("quake");
  }
  const auto send_delta = [&](proto::LibraryDelta delta) {
    ASSERT_TRUE(run(net::send_message(testing::shared_network(), a_->addr,
                                      Request{Request::LibraryDelta{f, std::move(delta)}})));
  };
  send_delta({9, 10, {}, {}, {}});  // does not chain: a resync starts and waits for its snapshot
  ASSERT_TRUE(testing::eventually(runtime_, [&]() -> rt::Task<bool> { co_return fake.requests() == 1; }));
  send_delta({7, 8, {game("hexen")}, {}, {}});  // chains meanwhile
  ASSERT_TRUE(testing::eventually(runtime_, [&]() -> rt::Task<bool> {
    co_return (*co_await a_->ctx.peer_db->read()).find(f)->library_rev == 8;
  }));
  release.cancel();  // the snapshot of revision 7 arrives after the delta
  ASSERT_TRUE(testing::eventually(runtime_, [&]() -> rt::Task<bool> {
    auto table = co_await a_->ctx.peer_db->read();
    const auto* peer = table->find(f);
    co_return fake.requests() == 2 && peer->library_rev == 8 && peer->games.contains("hexen");
  }));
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
  const auto c = entry(*a_, hello.peer_id);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->addr, *proto::SocketAddr::parse("127.0.0.1:4000"));
  EXPECT_EQ(c->library_rev, 3u);
}

TEST_F(HandshakeTest, IncompatibleOrSelfHellosAreAnsweredButNotRecorded) {
  log::ScopedCapture capture;
  proto::Hello old{"cccccccccccccccccccccccccccccccc", 3, a_->addr, {}, {}};
  ASSERT_TRUE(run(net::exchange_hello(testing::shared_network(), a_->addr, old)));
  proto::Hello self{a_->ctx.peer_id, proto::kProtoVersion, a_->addr, {}, {}};
  ASSERT_TRUE(run(net::exchange_hello(testing::shared_network(), a_->addr, self)));
  EXPECT_EQ((**a_->ctx.peer_db->try_read()).size(), 0u);
  EXPECT_TRUE(capture->contains_text("Incompatible protocol from Some(127.0.0.1:"));
  EXPECT_TRUE(
      capture->contains(log::Level::Trace, "vessiq_peer::services::handshake", "Ignoring hello from self"));
}

}  // namespace
}  // namespace vessiq::peer
