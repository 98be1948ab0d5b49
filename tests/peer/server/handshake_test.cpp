#include "peer/server/handshake.hpp"

#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "log/capture.hpp"
#include "peer/library/state.hpp"
#include "peer/server/delta.hpp"
#include "quic/frame.hpp"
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

proto::GameSummary named(std::string id, std::size_t name_bytes) {
  auto summary = game(std::move(id));
  summary.name.assign(name_bytes, 'n');
  return summary;
}

// Chaining deltas may not grow a peer's library past what one snapshot carries: the delta that would is not
// applied, and the peer's own snapshot is fetched instead.
TEST_F(HandshakeTest, ADeltaThatWouldOutgrowASnapshotLeadsToAResync) {
  log::ScopedCapture capture;
  ASSERT_TRUE(run(server::perform_handshake(hs(*a_), b_->addr, std::nullopt)));
  {
    auto table = a_->ctx.peer_db->try_write();
    auto& games = (*table)->find(b_->ctx.peer_id)->games;
    games["huge"] = named("huge", quic::kMaxFrameLen - 64 * 1024);  // as if B's snapshot had brought it
  }
  const auto send_delta = [&](std::uint64_t from, std::string id, std::size_t name_bytes) {
    proto::LibraryDelta delta{from, from + 1, {named(std::move(id), name_bytes)}, {}, {}};
    ASSERT_TRUE(run(net::send_message(testing::shared_network(), a_->addr,
                                      Request{Request::LibraryDelta{b_->ctx.peer_id, std::move(delta)}})));
  };
  const auto revision_is_not = [&](std::uint64_t revision) {
    return testing::eventually(runtime_, [&]() -> rt::Task<bool> {
      co_return (*co_await a_->ctx.peer_db->read()).find(b_->ctx.peer_id)->library_rev != revision;
    });
  };
  // The revision and the number of games A holds for B (not a copy of the entry: it is 8 MiB).
  const auto stored = [&] {
    auto table = a_->ctx.peer_db->try_read();
    const auto* b_in_a = (*table)->find(b_->ctx.peer_id);
    return std::pair(b_in_a->library_rev, b_in_a->games.size());
  };
  send_delta(7, "heretic", 1024);  // within the bound: applied
  ASSERT_TRUE(revision_is_not(7));
  EXPECT_EQ(stored(), std::pair(std::uint64_t{8}, std::size_t{4}));

  send_delta(8, "hexen", 64 * 1024);  // past it: a resync brings B's snapshot (revision 7)
  ASSERT_TRUE(revision_is_not(8));
  EXPECT_EQ(stored(), std::pair(std::uint64_t{7}, std::size_t{2}));
  EXPECT_TRUE(
      capture->contains_text("Library delta from peer " + b_->ctx.peer_id + " would outgrow a snapshot"));
}

using Games = std::unordered_map<std::string, proto::GameSummary>;

// The weight after a delta is that of the library it leaves: what it replaces or removes no longer counts,
// once however often it is named.
TEST(DeltaBoundTest, TheWeightAfterADeltaIsThatOfTheLibraryItLeaves) {
  struct Case {
    std::string what;
    proto::LibraryDelta delta;
    std::vector<proto::GameSummary> left;
  };
  const std::vector<Case> cases{
      {"an added game",
       {1, 2, {named("c", 300)}, {}, {}},
       {named("a", 100), named("b", 200), named("c", 300)}},
      {"an update replaces", {1, 2, {}, {named("a", 400)}, {}}, {named("a", 400), named("b", 200)}},
      {"a removal", {1, 2, {}, {}, {"b"}}, {named("a", 100)}},
      {"a removal named thrice",
       {1, 2, {named("c", 300)}, {}, {"b", "b", "b"}},
       {named("a", 100), named("c", 300)}},
  };
  for (const auto& c : cases) {
    const Games stored{{"a", named("a", 100)}, {"b", named("b", 200)}};
    EXPECT_EQ(server::library_weight_after(stored, c.delta),
              server::library_weight_after({}, {0, 1, c.left, {}, {}}))
        << c.what;
  }
}

// Any library one frame can carry weighs less than the frame: the tightest encoding (short texts, each
// summary an array) of a small snapshot weighs less than its bytes.
TEST(DeltaBoundTest, ASnapshotWeighsLessThanItsBytes) {
  std::string text = R"({"library_rev":1,"games":[)";
  for (int i = 0; i < 2000; ++i)
    text += (i == 0 ? "" : ",") + std::string(R"([")") + std::to_string(i) +
            R"(","",0,false,false,"",0,"Ready"])";
  text += "]}";
  json::Reader reader(text);
  auto snapshot = proto::read_library_snapshot(reader);
  ASSERT_EQ(snapshot.games.size(), 2000u);
  EXPECT_LT(server::library_weight_after({}, {0, 1, std::move(snapshot.games), {}, {}}), text.size());
}

TEST(DeltaBoundTest, ThousandsOfOrdinaryGamesFitInASnapshot) {
  const auto ordinary = [](int from) {
    std::vector<proto::GameSummary> games;
    for (int i = from; i < from + 5000; ++i)
      games.push_back(named("game-" + std::to_string(i), 60));
    return games;
  };
  Games stored;
  for (auto& summary : ordinary(0))
    stored.emplace(summary.id, std::move(summary));
  EXPECT_TRUE(server::fits_in_a_snapshot(stored, {1, 2, ordinary(5000), {}, {}}));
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
