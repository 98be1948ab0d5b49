/*
 * Checks how peer events reach the channel and how the peer table is turned into the game list.
 * The emit functions get the sending half, and the tests read the receiving half with try_recv, so
 * order and content are checked on what was actually sent. The merge is tested directly on a
 * PeerDb without a channel. The last test puts the table behind a shared lock and lets many
 * coroutines change it and emit at once.
 */
#include "peer/events.hpp"

#include <gtest/gtest.h>

#include <future>

#include "log/capture.hpp"
#include "rt/runtime.hpp"
#include "rt/sync.hpp"
#include "support/record_builders.hpp"

namespace vessiq::peer {
namespace {

using testing::addr;
using testing::summary;
constexpr auto kReady = db::Availability::Ready;
constexpr auto kLocalOnly = db::Availability::LocalOnly;

TEST(Events, SendToAClosedChannelLogsAndDrops) {
  log::ScopedCapture capture;
  auto [tx, rx] = rt::unbounded_channel<PeerEvent>();
  { auto gone = std::move(rx); }
  // The receiver was moved into a local of the block above and destroyed there, so the channel is
  // already closed at this send. Without that block the event would be queued and nothing logged.
  emit_event(tx, events::PeerLost{addr("10.0.0.1:1")});
  EXPECT_TRUE(capture->contains(log::Level::Error, "vessiq_peer::events",
                                "Failed to send PeerLost event: channel closed"));
}

TEST(Events, ActiveOperationsAreSortedByteWise) {
  auto [tx, rx] = rt::unbounded_channel<PeerEvent>();
  // The names tell byte order from order by length: sorted by bytes they come out as a, ab, b, by
  // length first as a, b, ab.
  emit_active_operations(
      tx,
      {{"b", OperationKind::Installing}, {"ab", OperationKind::Downloading}, {"a", OperationKind::Updating}});
  const auto event = rx.try_recv();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->name(), "ActiveOperationsChanged");
  EXPECT_EQ(event->get_if<events::ActiveOperationsChanged>()->operations,
            (std::vector<ActiveOperation>{{"a", OperationKind::Updating},
                                          {"ab", OperationKind::Downloading},
                                          {"b", OperationKind::Installing}}));
}

TEST(Events, PeerGameListMergesEveryPeersLibrary) {
  PeerDb db;
  // The upsert must come first, as find(id) is dereferenced unchecked. Games are keyed by id, so a
  // repeated id in one peer's list would keep only the last entry.
  const auto peer = [&](const char* id, const char* address, std::vector<proto::GameSummary> games) {
    db.upsert_peer(id, addr(address));
    for (auto& g : games)
      db.find(id)->games[g.id] = g;
  };
  // The version 99999999 would beat every other one here if LocalOnly entries took part in the
  // comparison. That makes it visible in the result if such an entry is ever counted.
  auto installed_local = summary("local-only", kLocalOnly, "99999999", 5);
  installed_local.installed = true;
  peer("p1", "10.0.0.1:1",
       {summary("quake", kReady, "20240101", 100), installed_local, summary("doom", kLocalOnly, "99999999")});
  peer("p2", "10.0.0.2:1", {summary("quake", kReady, "202401015", 250), summary("doom", kReady, "20230101")});
  peer("p3", "10.0.0.3:1", {summary("quake", kReady, "20240101", 10)});

  const auto games = peer_game_list(db);
  // Six entries from three peers merge into three games, ordered by id. The indexes below rely on
  // that order.
  ASSERT_EQ(games.size(), 3u);
  EXPECT_EQ(games[0].id, "doom");
  EXPECT_EQ(games[0].ovk_game_version, "20230101");  // the LocalOnly version is never taken
  EXPECT_EQ(games[0].peer_count, 1u);
  EXPECT_TRUE(games[0].downloaded);
  EXPECT_EQ(games[0].availability, kReady);

  EXPECT_EQ(games[1].id, "local-only");
  // The game stays in the list although no peer has it Ready: it counts zero peers and has no
  // version, but its installed flag is carried over.
  EXPECT_EQ(games[1].peer_count, 0u);
  EXPECT_FALSE(games[1].downloaded);
  EXPECT_TRUE(games[1].installed);
  EXPECT_EQ(games[1].availability, kLocalOnly);
  EXPECT_EQ(games[1].ovk_game_version, std::nullopt);

  EXPECT_EQ(games[2].id, "quake");
  EXPECT_EQ(games[2].ovk_game_version, "202401015");  // a longer version with a common prefix is greater
  EXPECT_EQ(games[2].size, 250u);
  EXPECT_EQ(games[2].peer_count, 3u);
  EXPECT_EQ(games[2].version, "1.0");
  EXPECT_EQ(games[2].max_players, 1u);

  EXPECT_TRUE(peer_game_list(PeerDb{}).empty());
}

// Peers join on several threads, each join followed by its game list and count: the last list and count sent
// are those of the full table, whatever the interleaving. (A list made before a join and sent after the next
// join's list went out showed too few peers until the next change; seen when the machine is busy.)
TEST(Events, TheLastGameListAndCountSentAreTheNewestTables) {
  rt::Runtime runtime(4);
  constexpr int kPeers = 64;
  for (int round = 0; round < 20; ++round) {
    // A new table and channel for each round, so that no event left from an earlier round can pass
    // for the last one.
    auto db = std::make_shared<rt::RwLock<PeerDb>>();
    auto [tx, rx] = rt::unbounded_channel<PeerEvent>();
    // The coroutine captures nothing and takes its arguments by value, so its frame holds its own
    // copies across every suspension.
    auto join = [](SharedPeerDb db, EventSender tx, int i) -> rt::Task<void> {
      {
        // The inner block ends the write lock before the emits, which are given the same lock to
        // read the table.
        auto table = co_await db->write();
        const auto id = fmt::format("p{}", i);
        table->upsert_peer(id, addr(fmt::format("10.0.{}.{}:1", i / 200, 1 + i % 200).c_str()));
        table->find(id)->games["quake"] = summary("quake", kReady, "20240101", 1);
      }
      co_await emit_peer_game_list(db, tx);
      co_await emit_peer_count(db, tx);
    };
    std::vector<std::future<void>> joins;
    for (int i = 0; i < kPeers; ++i)
      joins.push_back(asio::co_spawn(runtime.executor(), join(db, tx, i), asio::use_future));
    // get() waits for each join and rethrows what it threw. Once the loop ends all events are in
    // the channel, so draining it without waiting misses none.
    for (auto& j : joins)
      j.get();
    std::uint32_t last_list = 0;
    std::uint64_t last_count = 0;
    // Each event overwrites the value of its kind, which leaves the last list and the last count.
    // at(0) is quake, the only game any peer adds.
    while (auto event = rx.try_recv()) {
      if (const auto* list = event->get_if<events::ListGames>())
        last_list = list->games.at(0).peer_count;
      else if (const auto* count = event->get_if<events::PeerCountUpdated>())
        last_count = count->count;
    }
    ASSERT_EQ(last_list, static_cast<std::uint32_t>(kPeers)) << "round " << round;
    ASSERT_EQ(last_count, static_cast<std::uint64_t>(kPeers)) << "round " << round;
  }
}

}  // namespace
}  // namespace vessiq::peer
