/*
 * These tests feed peer events into the desktop bridge and check what comes out: events for the
 * page with their JSON payloads, log records, changes to the shared game catalogue and commands
 * sent back to the peer runtime. Each event goes through handle, which first clears the recorded
 * window events and log, so the checks after it see the effects of that event alone. The
 * application state isn't reset between calls, and several tests rely on what earlier events left
 * there.
 */
#include "desktop/bridge.hpp"

#include <gtest/gtest.h>

#include "desktop/desktop_support.hpp"

namespace vessiq::desktop {
namespace {

namespace ev = peer::events;
using log::Level;
using testing::DesktopTest;

// The parse result is dereferenced without a check, so pass only well-formed addresses.
proto::SocketAddr addr(const char* text) {
  return *proto::SocketAddr::parse(text);
}

db::Game quake() {
  db::Game g;
  g.id = "quake";
  g.name = "Quake";
  g.release_year = "1996";
  g.publisher = "id";
  g.max_players = 16;
  g.version = "1.0";
  g.genre = "Ego-Shooter";
  g.size = 1610612736;
  return g;
}

// A game as a peer would advertise it. The size of 3 << 20 bytes is what the log line below prints
// as "3 MB".
db::Game offered(std::string id, std::uint32_t peers, std::optional<std::string> version) {
  db::Game g;
  g.id = std::move(id);
  g.name = g.id;
  g.size = 3 << 20;
  g.peer_count = peers;
  g.ovk_game_version = std::move(version);
  return g;
}

// A game as the local library reports it. The name stays empty, and the page payloads below still
// show "Quake", so the bridge takes only the local state from such an entry.
db::Game local(std::string id, bool downloaded, bool installed, std::optional<std::string> version) {
  db::Game g;
  g.id = std::move(id);
  g.downloaded = downloaded;
  g.installed = installed;
  g.local_version = std::move(version);
  return g;
}

// Builds the games-list-updated payload for a catalogue that holds only quake(), whose values are
// repeated here and must be kept in step. Doubled braces are literal ones for fmt. The local state
// is inserted as bare key-value pairs without a trailing comma, the active operations as a
// possibly empty list of objects. The peer count is fixed at 2, so this fits only after an offer
// with two peers.
std::string quake_list(std::string_view local_state, std::string_view active) {
  return fmt::format(
      R"({{"games":[{{"id":"quake","name":"Quake","description":"","release_year":"1996","publisher":"id",)"
      R"("max_players":16,"version":"1.0","genre":"Ego-Shooter","size":1610612736,{},)"
      R"("peer_count":2,"can_host_server":false}}],"active_operations":[{}]}})",
      local_state, active);
}

struct BridgeTest : DesktopTest {
  // The catalogue knows quake alone, which makes "unknown", "doom" and "elsewhere" foreign ids in
  // the tests below.
  BridgeTest() { **app.state.games->try_write() = db::GameDb::from_games({quake()}); }

  // Handles one event and returns the windows' events and the backend's log records it caused.
  std::pair<std::vector<std::pair<std::string, std::string>>, std::vector<log::CapturedRecord>> handle(
      peer::PeerEvent event) {
    windows->clear();
    capture.sink().clear();
    run(handle_peer_event(app, std::move(event)));
    std::vector<log::CapturedRecord> records;
    // Other targets are dropped here, but capture itself keeps them until the next call, so tests
    // can still search it after handle returns.
    for (auto& r : capture->records())
      if (r.target == "vessiq_desktop")
        records.push_back(r);
    return {windows->events(), records};
  }
};

TEST_F(BridgeTest, EveryVariantHasItsPageEventPayloadAndLogLine) {
  // Shared by the last two list payloads. The version 20240101 under ovk_game_version comes from
  // the earlier ListGames row and the rest from the LocalLibraryChanged row, where downloaded also
  // turns the availability to Ready. The row after that expects the same text, as a change of
  // active operations leaves the library state alone.
  const std::string downloaded_state =
      R"("downloaded":true,"installed":false,"availability":"Ready","ovk_game_version":"20240101","local_version":"20240101")";
  struct Row {
    peer::PeerEvent event;
    std::optional<log::CapturedRecord> log;  // the record on receipt
    std::string page_event;                  // empty: none
    std::string payload;
  };
  auto info = [](std::string text) {
    return log::CapturedRecord{Level::Info, "vessiq_desktop", std::move(text)};
  };
  auto warn = [](std::string text) {
    return log::CapturedRecord{Level::Warn, "vessiq_desktop", std::move(text)};
  };
  const std::string q = "\"quake\"";
  // The rows run in order on one application state, so a row may depend on those before it.
  // Payloads are JSON text, which is why a plain id is expected with its quotes. The active
  // operations arrive as quake, doom and are expected as doom, quake, so the payload orders them
  // by id.
  Row rows[] = {
      {ev::LocalPeerReady{"0123abcd", addr("10.0.0.1:4433")},
       info("Local peer ready: 0123abcd at 10.0.0.1:4433"), "peer-local-ready",
       R"(["0123abcd","10.0.0.1:4433"])"},
      {ev::ListGames{{offered("quake", 2, "20240101")}}, info("PeerEvent::ListGames received"),
       "games-list-updated", ""},
      {ev::GotGameFiles{"quake", {{"quake", "quake/a.ovk", false, 5}}},
       info("PeerEvent::GotGameFiles received"), "game-download-pre", q},
      {ev::DownloadGameFilesBegin{"quake"}, info("PeerEvent::DownloadGameFilesBegin received"),
       "game-download-begin", q},
      {ev::DownloadGameFileChunkFinished{"quake", "quake/a.ovk", 0, 1024, addr("10.0.0.2:4433")},
       log::CapturedRecord{
           Level::Debug, "vessiq_desktop",
           "PeerEvent::DownloadGameFileChunkFinished received for quake: quake/a.ovk offset 0 "
           "length 1024 from 10.0.0.2:4433"},
       "", ""},
      {ev::DownloadGameFilesProgress{"quake", 1, 2, 3, 4}, std::nullopt, "game-download-progress",
       R"({"id":"quake","downloaded_bytes":1,"total_bytes":2,"bytes_per_second":3,"active_peer_count":4})"},
      {ev::DownloadGameFilesFinished{"quake"}, info("PeerEvent::DownloadGameFilesFinished received"),
       "game-download-finished", q},
      {ev::DownloadGameFilesFailed{"quake"}, warn("PeerEvent::DownloadGameFilesFailed received"),
       "game-download-failed", q},
      {ev::DownloadGameFilesAllPeersGone{"quake"},
       warn("PeerEvent::DownloadGameFilesAllPeersGone received for quake"), "game-download-peers-gone", q},
      {ev::InstallGameBegin{"quake", peer::InstallOperation::Updating},
       info("PeerEvent::InstallGameBegin received for quake: Updating"), "game-install-begin", q},
      {ev::InstallGameFinished{"quake"}, info("PeerEvent::InstallGameFinished received for quake"),
       "game-install-finished", q},
      {ev::InstallGameFailed{"quake"}, warn("PeerEvent::InstallGameFailed received for quake"),
       "game-install-failed", q},
      {ev::UninstallGameBegin{"quake"}, info("PeerEvent::UninstallGameBegin received for quake"),
       "game-uninstall-begin", q},
      {ev::UninstallGameFinished{"quake"}, info("PeerEvent::UninstallGameFinished received for quake"),
       "game-uninstall-finished", q},
      {ev::UninstallGameFailed{"quake"}, warn("PeerEvent::UninstallGameFailed received for quake"),
       "game-uninstall-failed", q},
      {ev::RemoveDownloadedGameBegin{"quake"},
       info("PeerEvent::RemoveDownloadedGameBegin received for quake"), "game-remove-download-begin", q},
      {ev::RemoveDownloadedGameFinished{"quake"},
       info("PeerEvent::RemoveDownloadedGameFinished received for quake"), "game-remove-download-finished",
       q},
      {ev::RemoveDownloadedGameFailed{"quake"},
       warn("PeerEvent::RemoveDownloadedGameFailed received for quake"), "game-remove-download-failed", q},
      {ev::NoPeersHaveGame{"quake"}, warn("PeerEvent::NoPeersHaveGame received for quake"), "game-no-peers",
       q},
      {ev::PeerConnected{addr("10.0.0.2:4433")}, info("Peer connected: 10.0.0.2:4433"), "peer-connected",
       "\"10.0.0.2:4433\""},
      {ev::PeerDisconnected{addr("10.0.0.2:4433")}, info("Peer disconnected: 10.0.0.2:4433"),
       "peer-disconnected", "\"10.0.0.2:4433\""},
      {ev::PeerDiscovered{addr("10.0.0.3:1")}, info("Peer discovered: 10.0.0.3:1"), "peer-discovered",
       "\"10.0.0.3:1\""},
      {ev::PeerLost{addr("[2001:db8::1]:4433")}, info("Peer lost: [2001:db8::1]:4433"), "peer-lost",
       "\"[2001:db8::1]:4433\""},
      {ev::PeerCountUpdated{5}, info("Peer count updated: 5"), "peer-count-updated", "5"},
      {ev::LocalLibraryChanged{{local("quake", true, false, "20240101")}},
       info("PeerEvent::LocalLibraryChanged received"), "games-list-updated",
       quake_list(downloaded_state, "")},
      {ev::ActiveOperationsChanged{
           {{"quake", peer::OperationKind::Uninstalling}, {"doom", peer::OperationKind::Downloading}}},
       info("PeerEvent::ActiveOperationsChanged received"), "games-list-updated",
       quake_list(downloaded_state,
                  R"({"id":"doom","operation":"Downloading"},{"id":"quake","operation":"Uninstalling"})")},
      {ev::RuntimeFailed{peer::RuntimeComponent::QuicServer, "bind failed"},
       log::CapturedRecord{Level::Error, "vessiq_desktop",
                           "Peer runtime component QuicServer failed: bind failed"},
       "peer-runtime-failed", R"(["QuicServer","bind failed"])"},
  };
  // When this row runs, no local library has been reported: the flags are false and the local
  // version is null, while the offer has already raised ovk_game_version. A row inserted before it
  // would make the index 1 wrong.
  rows[1].payload = quake_list(
      R"("downloaded":false,"installed":false,"availability":"LocalOnly","ovk_game_version":"20240101","local_version":null)",
      "");

  ASSERT_EQ(std::size(rows), 27u);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    auto& row = rows[i];
    // Ties row i to the event variant's alternative with index i, so the rows must follow the
    // order of the variant.
    ASSERT_EQ(row.event.value.index(), i);
    // Copied as a string before the event is moved away, since the messages below still need it.
    const std::string name(row.event.name());
    auto [events, records] = handle(std::move(row.event));
    if (row.log) {
      ASSERT_FALSE(records.empty()) << name;
      // Only the first record is compared, because an event may log more while it is handled;
      // ListGames, for example, also logs the version it raised. A row without a record expects
      // none at all.
      EXPECT_EQ(records.front(), *row.log) << name;
    } else {
      EXPECT_TRUE(records.empty()) << name;
    }
    if (row.page_event.empty()) {
      EXPECT_TRUE(events.empty()) << name;
    } else {
      ASSERT_EQ(events.size(), 1u) << name;
      EXPECT_EQ(events[0].first, row.page_event) << name;
      EXPECT_EQ(events[0].second, row.payload) << name;
    }
  }
}

// A failed operation with a reason sends that reason just before its failed event, as one line of at most
// 500 bytes; without a reason the failed event goes alone.
TEST_F(BridgeTest, AFailedOperationsReasonComesJustBeforeItsEvent) {
  struct Case {
    peer::PeerEvent event;
    std::string page_event;
  };
  const std::string reason = "cannot create .local.installing: Read-only file system";
  // The two-byte character takes bytes 500 and 501. A cut at 500 would split it, so the text must
  // end before it, at 499 bytes. The second line is lost as well.
  const std::string long_reason = std::string(499, 'x') + "\xc3\xa9 tail\nsecond line";
  Case cases[] = {
      {ev::InstallGameFailed{"quake", reason}, "game-install-failed"},
      {ev::UninstallGameFailed{"quake", reason}, "game-uninstall-failed"},
      {ev::RemoveDownloadedGameFailed{"quake", reason}, "game-remove-download-failed"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.page_event);
    auto [events, records] = handle(std::move(c.event));
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"game-failure-reason",
         R"({"id":"quake","event":")" + c.page_event + R"(","reason":")" + reason + "\"}"},
        {c.page_event, "\"quake\""}};
    EXPECT_EQ(events, expected);
  }
  auto [cut, records] = handle(ev::InstallGameFailed{"quake", long_reason});
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[0].second,
            R"({"id":"quake","event":"game-install-failed","reason":")" + std::string(499, 'x') + "\"}");
  auto [alone, none] = handle(ev::InstallGameFailed{"quake", ""});
  EXPECT_EQ(alone, (std::vector<std::pair<std::string, std::string>>{{"game-install-failed", "\"quake\""}}));
}

TEST_F(BridgeTest, PeerListsOnlyRaiseVersionsOfCatalogueGames) {
  handle(ev::ListGames{{offered("quake", 2, "20240101"), offered("unknown", 1, "1")}});
  EXPECT_TRUE(
      capture->contains(Level::Debug, "vessiq_desktop",
                        "Peer advertised unknown game unknown; ignoring because game.db is ground truth"));
  EXPECT_TRUE(
      capture->contains(Level::Trace, "vessiq_desktop", "peer event ListGames iter: quake: quake  (3 MB)"));
  EXPECT_TRUE(capture->contains(Level::Debug, "vessiq_desktop",
                                "Updated ovk_game_version for quake to 20240101 based on peer data"));
  // Returns a copy, so the read lock is released at once and the next event can take the lock for
  // writing. Call it again after each event to see the new state.
  auto game = [&] { return (*app.state.games->try_read())->games.at("quake"); };
  EXPECT_EQ(game().peer_count, 2u);
  EXPECT_FALSE((*app.state.games->try_read())->games.contains("unknown"));

  // None of these exceeds the stored 20240101: the first is an older date, the second a shorter
  // prefix of it, and the third is equal. An equal version is no update and must not be logged as
  // one. Further down, 202401011 extends the stored text and counts as higher.
  for (const char* lower : {"20231231", "2024010", "20240101"}) {
    handle(ev::ListGames{{offered("quake", 1, lower)}});
    EXPECT_EQ(game().ovk_game_version, "20240101") << lower;
    EXPECT_FALSE(capture->contains_text("Updated ovk_game_version")) << lower;
  }
  handle(ev::ListGames{{offered("quake", 1, std::nullopt)}});
  EXPECT_EQ(game().ovk_game_version, "20240101");
  handle(ev::ListGames{{offered("quake", 1, "202401011")}});
  EXPECT_EQ(game().ovk_game_version, "202401011");

  // An empty list means that no peer offers anything: the count falls to 0, but the version
  // learned from peers stays. The page is still told.
  auto [events, records] = handle(ev::ListGames{});
  EXPECT_EQ(game().peer_count, 0u);
  EXPECT_EQ(game().ovk_game_version, "202401011");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "games-list-updated");
}

TEST_F(BridgeTest, LocalSnapshotSetsFlagsAndResetsGamesItLacks) {
  // Installed without downloaded leaves the availability at LocalOnly, so installing alone doesn't
  // make a game Ready. The game that isn't in the catalogue is passed over without a log line.
  handle(ev::LocalLibraryChanged{
      {local("quake", false, true, std::nullopt), local("elsewhere", true, true, "1")}});
  auto game = [&] { return (*app.state.games->try_read())->games.at("quake"); };
  EXPECT_TRUE(game().installed);
  EXPECT_EQ(game().availability, db::Availability::LocalOnly);
  EXPECT_FALSE(capture->contains_text("elsewhere"));

  auto [events, records] = handle(ev::LocalLibraryChanged{});
  EXPECT_FALSE(game().installed);
  EXPECT_TRUE(
      capture->contains(Level::Info, "vessiq_desktop",
                        "Game quake missing from peer local snapshot; marking as unavailable locally"));
  // The game is already marked as unavailable, so a second empty snapshot changes nothing and must
  // not repeat the message.
  handle(ev::LocalLibraryChanged{});
  EXPECT_FALSE(capture->contains_text("missing from peer local snapshot"));
}

TEST_F(BridgeTest, FileListsGoBackWithTheirSettingsOnce) {
  **app.state.install_settings->try_write() = {{"quake", InstallSettings{"Anna", "german"}}};
  handle(ev::GotGameFiles{"quake", {{"quake", "quake/a.ovk", false, 5}}});
  EXPECT_EQ(windows->payloads("game-download-pre"), std::vector<std::string>{"\"quake\""});
  // The settings are used up even though there was no runtime to send them to, so they have to be
  // stored again for the next part.
  EXPECT_TRUE((*app.state.install_settings->try_read())->empty());
  EXPECT_TRUE(commands->commands().empty());  // no runtime: nothing sent, nothing logged

  start_runtime();
  **app.state.install_settings->try_write() = {{"quake", InstallSettings{"Anna", "german"}}};
  handle(ev::GotGameFiles{"quake", {{"quake", "quake/a.ovk", false, 5}}});
  // The first event took the settings with it, so this one must go out without a player name or
  // language.
  handle(ev::GotGameFiles{"quake", {}});
  peer::commands::DownloadGameFiles first{"quake", {{"quake", "quake/a.ovk", false, 5}}, "Anna", "german"};
  peer::commands::DownloadGameFiles second{"quake", {}, std::nullopt, std::nullopt};
  // Commands are recorded asynchronously, so this polls for up to 500 times 10 ms, about five
  // seconds, and stops as soon as three have arrived. If they don't come, the size check below
  // fails the test before the elements are accessed.
  for (int i = 0; i < 500 && commands->commands().size() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto sent = commands->commands();
  ASSERT_EQ(sent.size(), 3u);  // ListGames from the start, then the two hand-overs
  const auto& a = std::get<peer::commands::DownloadGameFiles>(sent[1]);
  const auto& b = std::get<peer::commands::DownloadGameFiles>(sent[2]);
  EXPECT_EQ(std::tie(a.id, a.file_descriptions, a.player_name, a.language),
            std::tie(first.id, first.file_descriptions, first.player_name, first.language));
  EXPECT_EQ(std::tie(b.id, b.player_name, b.language),
            std::tie(second.id, second.player_name, second.language));

  // With the channel closed but the runtime still known, the failed send is logged, unlike the
  // case without a runtime at the start.
  close_runtime_channel();
  handle(ev::GotGameFiles{"quake", {}});
  EXPECT_TRUE(capture->contains(Level::Error, "vessiq_desktop",
                                "Failed to send PeerCommand::DownloadGameFiles: channel closed"));
}

TEST_F(BridgeTest, FailuresDropPendingSettingsBeforeThePageHears) {
  // The loop variable is a copy, because the elements of an initializer list are const and handle
  // needs an event it can move from.
  for (peer::PeerEvent event : {peer::PeerEvent(ev::DownloadGameFilesFailed{"quake"}),
                                peer::PeerEvent(ev::DownloadGameFilesAllPeersGone{"quake"}),
                                peer::PeerEvent(ev::NoPeersHaveGame{"quake"})}) {
    **app.state.install_settings->try_write() = {{"quake", InstallSettings{"Anna", "german"}},
                                                 {"doom", InstallSettings{"Bob", "english"}}};
    const std::string name(event.name());
    auto [events, records] = handle(std::move(event));
    EXPECT_EQ(events.size(), 1u) << name;
    // A copy of the map, so no lock is held during the checks. Only the settings of the failed
    // game may go; those of "doom" belong to another pending download.
    const auto pending = **app.state.install_settings->try_read();
    EXPECT_FALSE(pending.contains("quake")) << name;
    EXPECT_TRUE(pending.contains("doom")) << name;
  }
}

TEST_F(BridgeTest, FailedEmitsAreLoggedPerEventKind) {
  // Stays in force for the rest of the test. The wording depends on the event kind: operation
  // failures name the peer event in front, while peer and list events give only the page event.
  // The install failure carries no reason, so its own event is the one that fails to go out.
  windows->fail_emits();
  handle(ev::InstallGameFailed{"quake"});
  EXPECT_TRUE(capture->contains(
      Level::Error, "vessiq_desktop",
      "PeerEvent::InstallGameFailed: Failed to emit game-install-failed event: window is gone"));
  handle(ev::PeerLost{addr("10.0.0.9:9")});
  EXPECT_TRUE(
      capture->contains(Level::Error, "vessiq_desktop", "Failed to emit peer-lost event: window is gone"));
  handle(ev::PeerCountUpdated{1});
  EXPECT_TRUE(capture->contains(Level::Error, "vessiq_desktop",
                                "Failed to emit peer-count-updated event: window is gone"));
  handle(ev::ActiveOperationsChanged{});
  EXPECT_TRUE(capture->contains(Level::Error, "vessiq_desktop",
                                "Failed to emit games-list-updated event: window is gone"));
}

}  // namespace
}  // namespace vessiq::desktop
