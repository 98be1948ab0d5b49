// A game's file list: from the local folder, or from each candidate peer in turn, stored in the peer table
// and merged; the answers that count as failures and their texts.

#include "peer/handlers/file_list.hpp"

#include "handlers_support.hpp"
#include "log/capture.hpp"

namespace vessiq::peer::testing {
namespace {

using Answer = AnsweringPeer::Answer;

// Copies the encoded bytes into a string of its own, which an Answer can keep for as long as it
// needs.
std::string encoded(proto::Response response) {
  return std::string(response.encode().view());
}

// The text is captured by value, so the answer does not depend on the caller's string and gives
// the same reply to each request.
Answer always(std::string text) {
  return [text](const proto::Request&) { return std::optional(text); };
}

// Sets up peers with scripted answers and asks them for the list of game g. Tests call either
// fetch(), with candidates of their own choosing, or handle_get_game, which picks them from the
// peer table.
class FileListTest : public HandlersTest {
 public:
  // Shared by all the answering peers, so that the numbers in arrivals() show the order of
  // requests across peers and not just within one.
  std::shared_ptr<std::atomic<int>> sequence = std::make_shared<std::atomic<int>>(0);
  std::vector<std::unique_ptr<AnsweringPeer>> peers;

  // The vector holds pointers, so a reference returned earlier stays valid when a later peer makes
  // the vector grow.
  AnsweringPeer& peer(Answer answer) {
    peers.push_back(std::make_unique<AnsweringPeer>(runtime_, std::move(answer), sequence));
    return *peers.back();
  }
  void fetch(std::vector<proto::SocketAddr> candidates) {
    run(handlers::fetch_game_files_from_peers(shared_network(), std::move(candidates), "g", ctx_.peer_db,
                                              tx_));
  }
  // Gives nullopt when the peer has no entry or no list for g, and an empty vector when it
  // answered with an empty list. The list is copied out under the read lock.
  std::optional<std::vector<db::GameFileDescription>> stored(const std::string& peer_id) {
    return run([&]() -> rt::Task<std::optional<std::vector<db::GameFileDescription>>> {
      auto table = co_await ctx_.peer_db->read();
      const auto* entry = table->find(peer_id);
      if (entry == nullptr || !entry->game_files.contains("g"))
        co_return std::nullopt;
      co_return entry->game_files.at("g");
    }());
  }
};

TEST_F(FileListTest, EveryCandidateIsAskedInOrderAndEachFailureHasItsText) {
  log::ScopedCapture logs;
  // Four different failures: an answer for another game, a game not found, text that cannot be
  // decoded, and an error reported by the peer.
  auto& mismatched = peer(always(get_game_answer("h", {file("h", "h/a", 1)})));
  auto& missing = peer(always(encoded(proto::Response::GameNotFound{"g"})));
  auto& garbled = peer(always("not json"));
  auto& internal = peer(always(encoded(proto::Response::InternalPeerError{"disk gone"})));
  fetch({mismatched.addr(), missing.addr(), garbled.addr(), internal.addr()});

  // The numbers 1 to 4 follow the candidate order, so one failure leads on to the next peer
  // instead of ending the search.
  EXPECT_EQ(mismatched.arrivals(), std::vector<int>{1});
  EXPECT_EQ(missing.arrivals(), std::vector<int>{2});
  EXPECT_EQ(garbled.arrivals(), std::vector<int>{3});
  EXPECT_EQ(internal.arrivals(), std::vector<int>{4});
  const auto failure = [&](const AnsweringPeer& p, const std::string& text) {
    return logs->contains(log::Level::Error, "vessiq_peer::handlers",
                          "Failed to fetch game files for g from " + p.addr().to_string() + ": " + text);
  };
  EXPECT_TRUE(
      failure(mismatched, "peer " + mismatched.addr().to_string() + " responded with mismatched game id h"));
  EXPECT_TRUE(failure(missing, "peer " + missing.addr().to_string() + " does not have game g"));
  EXPECT_TRUE(
      failure(internal, "peer " + internal.addr().to_string() + " reported internal error: disk gone"));
  // Only the start of this text is compared, as the rest is the decoder's own message.
  EXPECT_TRUE(
      logs->contains_text("unexpected response from " + garbled.addr().to_string() + ": DecodingError("));
  EXPECT_TRUE(logs->contains(log::Level::Warn, "vessiq_peer::handlers",
                             "Failed to retrieve game files for g from any peer"));
  // One event for the whole search, not one for each failed peer. The table also stays empty: a
  // failed answer from an unknown address creates no entry.
  EXPECT_EQ(take_events(), (std::vector<std::string>{"DownloadGameFilesFailed(g)"}));
  EXPECT_EQ(run([&]() -> rt::Task<std::size_t> { co_return (co_await ctx_.peer_db->read())->size(); }()), 0u);
}

TEST_F(FileListTest, GoodAnswersAreStoredAndMergedOnePerPath) {
  // The two good answers hold four entries, and a.bin is in both with different separators. Merged
  // by path, that leaves three: the file a.bin, the folder data and b.bin.
  auto& first =
      peer(always(get_game_answer("g", {file("g", "g\\data\\a.bin", 5), file("g", "g\\data", 0, true)})));
  auto& failing = peer(always(encoded(proto::Response::GameNotFound{"g"})));
  auto& second = peer(always(get_game_answer("g", {file("g", "g/data/a.bin", 5), file("g", "g/b.bin", 7)})));
  add_peer("p1", first.addr(), "g", "20240101");
  add_peer("p2", failing.addr(), "g", "20240101");
  add_peer("p3", second.addr(), "g", "20240101");
  fetch({first.addr(), failing.addr(), second.addr()});

  EXPECT_EQ(second.arrivals(), std::vector<int>{3});
  // The table keeps each peer's own list unmerged, two entries each. p2 has an entry in the table
  // but no list, as its answer was a failure.
  EXPECT_EQ(stored("p1")->size(), 2u);
  EXPECT_FALSE(stored("p2"));
  EXPECT_EQ(stored("p3")->size(), 2u);
  const auto events = take_events();
  ASSERT_EQ(events, (std::vector<std::string>{"GotGameFiles(g,3)"}));
}

TEST_F(FileListTest, AnAnswerFromAnUnknownAddressGetsAnEntryOfItsOwn) {
  // An empty list for the right game is a good answer, so it is stored and announced with zero
  // files.
  auto& stranger = peer(always(get_game_answer("g", {})));
  fetch({stranger.addr()});
  EXPECT_EQ(stored("addr-" + stranger.addr().to_string()), std::vector<db::GameFileDescription>{});
  EXPECT_EQ(take_events(), (std::vector<std::string>{"GotGameFiles(g,0)"}));
}

TEST_F(FileListTest, GetGameAsksEveryHolderAndUpdateGameOnlyTheNewest) {
  auto& old = peer(always(get_game_answer("g", {file("g", "g/a", 1)})));
  auto& newer = peer(always(get_game_answer("g", {file("g", "g/a", 2)})));
  auto& newest = peer(always(get_game_answer("g", {file("g", "g/a", 3)})));
  add_peer("p1", old.addr(), "g", "20240101");
  add_peer("p2", newer.addr(), "g", "20240301");
  add_peer("p3", newest.addr(), "g", "20240301");
  // With true, only holders of the newest version are asked. p2 and p3 share 20240301, so both get
  // a request and p1 gets none.
  run(handlers::handle_get_game(ctx_, tx_, "g", true));
  wait_for("GotGameFiles");
  ASSERT_TRUE(settle());
  EXPECT_TRUE(old.requests().empty());
  EXPECT_EQ(newer.requests().size(), 1u);
  EXPECT_EQ(newest.requests().size(), 1u);

  // With false, the version does not matter. The request counts add up over both calls, so p2 now
  // stands at 2 and p1 at 1.
  run(handlers::handle_get_game(ctx_, tx_, "g", false));
  ASSERT_TRUE(settle());
  EXPECT_EQ(old.requests().size(), 1u);
  EXPECT_EQ(newer.requests().size(), 2u);
}

TEST_F(FileListTest, ACompleteIdleLocalFolderAnswersGetGameButNeverUpdateGame) {
  log::ScopedCapture logs;
  make_game("g");
  auto& holder = peer(always(get_game_answer("g", {file("g", "g/a", 1)})));
  add_peer("p1", holder.addr(), "g", "20240101");
  run(handlers::handle_get_game(ctx_, tx_, "g", false));
  // Read without settling first: the local answer is sent before the handler returns.
  EXPECT_EQ(take_events(),
            (std::vector<std::string>{"GotGameFiles(g,3)"}));  // the folder, its archive, version.ini
  EXPECT_TRUE(logs->contains(log::Level::Info, "vessiq_peer::handlers", "Serving game g from local files"));
  EXPECT_TRUE(holder.requests().empty());

  // An update must come from a peer, even though the local folder is complete. The earlier event
  // was taken above, so the wait below can only end on a new one.
  run(handlers::handle_get_game(ctx_, tx_, "g", true));
  wait_for("GotGameFiles");
  EXPECT_EQ(holder.requests().size(), 1u);
}

// A peer answers the list of a game whose answer is longer than one frame over several frames, and the
// requester joins them.
TEST_F(FileListTest, AListLongerThanOneFrameArrivesWhole) {
  TestPeer holder(runtime_, "bbbb", {"g"});
  holder.dir.write("games/g/version.ini", "20240101");
  // Ten folders of 240-character names, and files of 200-character names below them: 4,000 entries of
  // about 2,700 bytes each make an answer of about 11 MB.
  std::string deep = "games/g";
  // Ten folders, a to j. The length comes from the depth, since common file systems limit a single
  // name to 255 bytes.
  for (char c = 'a'; c < 'k'; ++c)
    deep += "/" + std::string(240, c);
  constexpr int kFiles = 4000;
  for (int i = 0; i < kFiles; ++i)
    holder.dir.write(fmt::format("{}/{:0>200}", deep, i), "x");
  auto files = run(handlers::request_game_files(shared_network(), holder.addr, "g"));
  ASSERT_TRUE(files) << files.error().chain();
  EXPECT_EQ(files->size(), kFiles + 12u);  // the game folder, version.ini, the ten folders
  std::size_t paths = 0;
  for (const auto& f : *files)
    paths += f.relative_path.size();
  // A file's path has 1 + 10 * 241 + 1 + 200 = 2,612 characters, so the 4,000 files alone give
  // 10,448,000. As the paths by themselves exceed one frame, the whole answer must too.
  EXPECT_GT(paths, quic::kMaxFrameLen);
  // The files written in the loop hold one byte each, while version.ini holds eight, so it is not
  // counted.
  EXPECT_EQ(std::ranges::count_if(*files, [](const auto& f) { return !f.is_dir && f.size == 1; }), kFiles);
}

// A peer that answers only after the server's idle time-out (it walks a large folder on a busy machine)
// still answers: the requester keeps the connection alive meanwhile.
TEST_F(FileListTest, ASlowAnswerOutlastsTheIdleTimeOut) {
  const auto idle = shared_network()->server.idle_timeout;
  ScriptedPeer slow(runtime_, [idle](quic::SendStream send, Bytes) -> rt::Task<void> {
    // One second more than the idle time-out, so a connection without traffic would be closed
    // before the answer is sent.
    co_await rt::sleep(idle + std::chrono::seconds(1));
    const auto answer = get_game_answer("g", {file("g", "g/a", 1)});
    (void)co_await send.write(quic::encode_frame(answer).value());
    (void)co_await send.finish();
  });
  auto files = run(handlers::request_game_files(shared_network(), slow.addr, "g"));
  ASSERT_TRUE(files) << files.error().chain();
  EXPECT_EQ(*files, (std::vector<db::GameFileDescription>{file("g", "g/a", 1)}));
}

TEST_F(FileListTest, NoHolderGivesNoPeersHaveGame) {
  log::ScopedCapture logs;
  // The only known peer has another game, so there is nobody to ask. The handler reports this
  // before it returns and leaves no task behind.
  add_peer("p1", addr("127.0.0.1:9"), "h", "20240101");
  run(handlers::handle_get_game(ctx_, tx_, "g", false));
  EXPECT_EQ(take_events(), (std::vector<std::string>{"NoPeersHaveGame(g)"}));
  EXPECT_TRUE(logs->contains(log::Level::Info, "vessiq_peer::handlers", "Requesting game from peers: g"));
  EXPECT_TRUE(logs->contains(log::Level::Warn, "vessiq_peer::handlers", "No peers have game g"));
  EXPECT_EQ(ctx_.task_tracker.len(), 0u);
}

}  // namespace
}  // namespace vessiq::peer::testing
