#include "peer/peer_db.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "log/capture.hpp"
#include "support/record_builders.hpp"

namespace vessiq::peer {
namespace {

using testing::addr;
using testing::summary;
using Up = PeerDb::Upsert;
constexpr auto kReady = db::Availability::Ready;
constexpr auto kLocalOnly = db::Availability::LocalOnly;

TEST(PeerDb, UpsertEvictsMovesAndRefreshes) {
  log::ScopedCapture capture;
  PeerDb db;
  EXPECT_EQ(db.upsert_peer("a", addr("10.0.0.1:4000")), (Up{true, false}));
  EXPECT_TRUE(capture->contains(log::Level::Info, "vessiq_peer::peer_db", "Added peer: 10.0.0.1:4000"));
  db.find("a")->games["g"] = summary("g", kReady);

  // B claims A's address: A is gone with its library.
  EXPECT_EQ(db.upsert_peer("b", addr("10.0.0.1:4000")), (Up{true, false}));
  EXPECT_EQ(db.find("a"), nullptr);
  EXPECT_TRUE(db.peers_with_game("g").empty());

  // A known peer at a new port moves; the old address is found only by IP.
  EXPECT_EQ(db.upsert_peer("b", addr("10.0.0.1:5000")), (Up{false, true}));
  EXPECT_EQ(db.peer_id_for_addr(addr("10.0.0.1:4000")), "b");

  capture.sink().clear();
  EXPECT_EQ(db.upsert_peer("b", addr("10.0.0.1:5000")), (Up{false, false}));
  EXPECT_TRUE(capture->records().empty());
  EXPECT_EQ(db.peer_addresses(), std::vector{addr("10.0.0.1:5000")});
}

TEST(PeerDb, AddressLookupFallsBackToTheOnlyPeerOnThatIp) {
  PeerDb db;
  db.upsert_peer("a", addr("10.0.0.1:4000"));
  db.upsert_peer("b", addr("10.0.0.2:4000"));
  db.upsert_peer("c", addr("10.0.0.2:4001"));
  struct Case {
    const char* address;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {"10.0.0.1:4000", "a"},          {"10.0.0.1:9999", "a"},          {"10.0.0.2:4001", "c"},
      {"10.0.0.2:9999", std::nullopt}, {"10.0.0.3:4000", std::nullopt}, {"[::1]:4000", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(db.peer_id_for_addr(addr(c.address)), c.id) << c.address;

  EXPECT_EQ(db.remove_peer("nobody"), std::nullopt);
  EXPECT_EQ(db.size(), 3u);
  EXPECT_EQ(db.remove_peer("a")->addr, addr("10.0.0.1:4000"));
  EXPECT_EQ(db.peer_id_for_addr(addr("10.0.0.1:4000")), std::nullopt);
}

// A peer removed as lost (silent or unreachable) is remembered at its address until it, or another peer at
// that address, is entered again; a peer removed otherwise (a Goodbye) is not.
TEST(PeerDb, APeerRemovedAsLostIsRememberedUntilEnteredAgain) {
  PeerDb db;
  db.upsert_peer("a", addr("10.0.0.1:4000"));
  db.upsert_peer("b", addr("10.0.0.2:4000"));
  db.upsert_peer("c", addr("10.0.0.3:4000"));
  ASSERT_TRUE(db.remove_peer("a"));
  EXPECT_TRUE(db.lost_peers().empty());
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(db.remove_lost_peer("b")->addr, addr("10.0.0.2:4000"));
  EXPECT_EQ(db.remove_lost_peer("c")->addr, addr("10.0.0.3:4000"));
  EXPECT_FALSE(db.remove_lost_peer("nobody"));
  EXPECT_EQ(db.size(), 0u);
  ASSERT_EQ(db.lost_peers().size(), 2u);
  EXPECT_EQ(db.lost_peers().at("b").addr, addr("10.0.0.2:4000"));
  EXPECT_GE(db.lost_peers().at("b").lost_at, before);

  db.upsert_peer("b", addr("10.0.0.2:5000"));  // back on another port
  db.upsert_peer("d", addr("10.0.0.3:4000"));  // another peer where c listened
  EXPECT_TRUE(db.lost_peers().empty());

  ASSERT_TRUE(db.remove_lost_peer("d"));
  db.forget_lost("d");
  EXPECT_TRUE(db.lost_peers().empty());
}

// Bytes from a peer refresh its `last_seen` without waiting for the table: a busy table is tried again later.
TEST(PeerDb, TryRefreshLastSeenByAddressNeverWaits) {
  rt::RwLock<PeerDb> table;
  const auto long_ago = std::chrono::steady_clock::now() - std::chrono::minutes(5);
  {
    auto db = table.try_write();
    (**db).upsert_peer("a", addr("10.0.0.1:4000"));
    (**db).find("a")->last_seen = long_ago;
  }
  {
    auto reader = table.try_read();
    EXPECT_FALSE(try_refresh_last_seen(table, addr("10.0.0.1:4000")));
    EXPECT_EQ((**reader).find("a")->last_seen, long_ago);
  }
  EXPECT_TRUE(try_refresh_last_seen(table, addr("10.0.0.1:4000")));
  EXPECT_GT((**table.try_read()).find("a")->last_seen, long_ago);
  EXPECT_TRUE(try_refresh_last_seen(table, addr("10.0.0.9:4000")));  // nobody there: nothing to do
}

TEST(PeerDb, LatestVersionAndItsFileLists) {
  PeerDb db;
  const auto add = [&](const char* id, const char* address, std::optional<proto::GameSummary> game) {
    db.upsert_peer(id, addr(address));
    if (game)
      db.find(id)->games["g"] = *game;
  };
  add("v", "10.0.0.1:1", summary("g", kReady, "20240101"));
  add("w1", "10.0.0.2:1", summary("g", kReady, "20240202"));
  add("w2", "10.0.0.3:1", summary("g", kReady, "20240202"));
  add("none", "10.0.0.4:1", summary("g", kReady));
  add("local", "10.0.0.5:1", summary("g", kLocalOnly, "99999999"));

  auto latest = db.peers_with_latest_version("g");
  std::ranges::sort(latest);
  EXPECT_EQ(latest, (std::vector{addr("10.0.0.2:1"), addr("10.0.0.3:1")}));
  EXPECT_EQ(db.peers_with_game("g").size(), 4u);  // LocalOnly does not count

  db.find("w1")->game_files["g"] = {testing::file("g", "g/a", 1)};
  db.find("v")->game_files["g"] = {testing::file("g", "g/a", 2)};
  const auto lists = db.latest_file_lists("g");  // w2 has not answered yet; v is not newest
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].first, addr("10.0.0.2:1"));

  PeerDb unversioned;
  unversioned.upsert_peer("x", addr("10.0.0.9:1"));
  unversioned.find("x")->games["g"] = summary("g", kReady);
  EXPECT_EQ(unversioned.peers_with_latest_version("g"), std::vector{addr("10.0.0.9:1")});
}

}  // namespace
}  // namespace vessiq::peer
