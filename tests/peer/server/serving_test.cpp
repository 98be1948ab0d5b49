/*
 * Runs a peer, sends it requests as another peer would, and checks the bytes it returns and the
 * lines it logs. SetUp puts two games on disk; file_data and chunk each send one request and
 * return the raw answer, while ping_then lets a test act on the connection before and after a
 * Ping. A refusal shows as an answer without bytes. Log checks start their capture before the
 * first request and poll where the server may log after the client has its answer. The last test
 * calls the path check directly.
 */
#include <gtest/gtest.h>

#include "log/capture.hpp"
#include "peer/server/stream.hpp"
#include "support/operations_probe.hpp"
#include "support/peer_test_support.hpp"
#include "support/wait.hpp"

namespace vessiq::peer {
namespace {

using testing::raw_exchange;
using testing::TestPeer;
using Request = proto::Request;

class ServingTest : public rt::RtTest {
 protected:
  // A transferable game "G" with an archive, its installed copy, and a second game "H".
  void SetUp() override {
    peer_ = std::make_unique<TestPeer>(runtime_, "aaaa", std::set<std::string>{"G", "H"});
    peer_->dir.write("games/G/version.ini", "20240101");
    peer_->dir.write("games/G/data.ovk", "archive bytes");
    peer_->dir.write("games/G/local/x", "installed");
    peer_->dir.write("games/H/version.ini", "20240101");
    peer_->dir.write("games/H/x", "other game");
  }
  void TearDown() override { peer_.reset(); }

  // Takes the game id and the path separately, so a test can name game G with a path in H.
  testing::RawAnswer file_data(std::string game, std::string path) {
    return run(raw_exchange(peer_->addr,
                            Request{Request::GetGameFileData{{std::move(game), std::move(path), false, 0}}}));
  }
  testing::RawAnswer chunk(std::string path, std::uint64_t offset, std::uint64_t length) {
    return run(
        raw_exchange(peer_->addr, Request{Request::GetGameFileChunk{"G", std::move(path), offset, length}}));
  }

  // The text form of the answer to a Ping on a new connection: `done.before` has the connection first, and
  // `done.after` once the answer is read.
  template <class Done>
  std::string ping_then(Done done) {
    // The coroutine reaches its captures through the lambda object, a temporary that dies with
    // this statement. That works because run returns the finished string, so the task is over by
    // then.
    return run([&]() -> rt::Task<std::string> {
      auto connection = co_await net::connect(*testing::shared_network(), peer_->addr);
      if (!connection)
        co_return "no connection";
      const auto failed = co_await done.before(*connection);
      if (!failed.empty())
        co_return failed;
      auto stream = co_await connection->open_bi();
      if (!stream)
        co_return "no stream";
      (void)co_await stream->send.write(quic::encode_frame(Request{Request::Ping{}}.encode().view()).value());
      quic::FrameReader reader(std::move(stream->recv));
      auto frame = co_await reader.next();
      // The frame is already in memory, so after() may close the connection and the answer still
      // decodes below.
      done.after(*connection);
      if (!frame || !*frame)
        co_return "no answer";
      co_return proto::Response::decode(std::move(**frame)).to_text();
    }());
  }

  std::unique_ptr<TestPeer> peer_;
};

TEST_F(ServingTest, FileRequestsOutsideTheGamesOwnFilesAreDeclined) {
  log::ScopedCapture capture;
  // The first five paths spell G's local folder with backslashes, other case, a dot segment or a
  // doubled slash. H/x exists on disk, so its refusal comes from the mismatch with G and not from
  // a missing file.
  const std::string declined[] = {
      "G/local/x", "G\\local\\x", "G/LOCAL/x", "G/./local/x", "G//local/x",      "local/x",
      "../x",      "H/x",         "G/../H/x",  "/etc/passwd", "C:\\G\\data.ovk", "G/../../etc/passwd"};
  for (const auto& path : declined) {
    const auto answer = file_data("G", path);
    EXPECT_TRUE(answer.clean_end) << path;
    EXPECT_EQ(answer.bytes, "") << path;
  }
  EXPECT_TRUE(capture->contains(
      log::Level::Info, "vessiq_peer::services::stream",
      "Declining GetGameFileData for G/LOCAL/x because the game is not currently transferable"));
  // Shows that the refusals above are due to the paths: G itself is transferable, and a backslash
  // alone is no ground for refusal.
  const auto archive = file_data("G", "G\\data.ovk");
  EXPECT_TRUE(archive.clean_end);
  EXPECT_EQ(archive.bytes, "archive bytes");
}

TEST_F(ServingTest, GameUnderAnOperationOrOutsideTheCatalogIsNotServed) {
  (**OperationRegistryProbe::operations(*peer_->ctx.operations).try_write())["G"] = OperationKind::Installing;
  // Without the operation this would return the five bytes "archi". The write guard above is a
  // temporary, gone before the request is sent.
  EXPECT_EQ(chunk("G/data.ovk", 0, 5).bytes, "");
  // The operation on G leaves H available. Once H leaves the catalog the same request gets
  // nothing, although its file is still on disk.
  EXPECT_EQ(file_data("H", "H/x").bytes, "other game");
  (**peer_->ctx.catalog->try_write()).erase("H");
  EXPECT_EQ(file_data("H", "H/x").bytes, "");
}

TEST_F(ServingTest, ChunksReturnExactlyTheirRange) {
  constexpr std::uint64_t kChunk = 134'217'728;
  std::string content(kChunk + 1000, '\0');
  // Neighbouring bytes differ by 30 or 31 modulo 256 (0, 30, 61), so a range shifted by one byte
  // would not compare equal.
  for (std::size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>((i * 7919) >> 8);
  peer_->dir.write("games/G/big.ovk", content);

  // The range is 128 MiB from byte 500 and stops 500 bytes before the end of the file, so neither
  // edge coincides with an edge of the file.
  const auto whole = chunk("G/big.ovk", 500, kChunk);
  EXPECT_TRUE(whole.clean_end);
  ASSERT_EQ(whole.bytes.size(), kChunk);
  // EXPECT_TRUE on the comparison keeps a mismatch from printing both 128 MiB strings.
  EXPECT_TRUE(whole.bytes == std::string_view(content).substr(500, kChunk));

  struct Case {
    std::uint64_t offset, length;
    std::size_t expected;
  };
  // A zero length, a start past the end, and 100 bytes asked with only 10 left are no errors: the
  // answer holds what exists and still ends cleanly.
  for (const Case c :
       {Case{0, 0, 0}, Case{content.size() + 10, 100, 0}, Case{content.size() - 10, 100, 10}}) {
    const auto answer = chunk("G/big.ovk", c.offset, c.length);
    EXPECT_TRUE(answer.clean_end) << c.offset;
    EXPECT_EQ(answer.bytes.size(), c.expected) << c.offset;
  }
}

TEST_F(ServingTest, ControlRequestsOnOneStreamAreAnsweredInOrder) {
  db::Game gee;
  gee.id = "G";
  gee.name = "Gee";
  *peer_->ctx.local_game_db->try_write().value() = db::GameDb::from_games({gee});
  const auto answer = run([&]() -> rt::Task<std::vector<std::string>> {
    auto connection = co_await net::connect(*testing::shared_network(), peer_->addr);
    auto stream = co_await connection->open_bi();
    for (const auto& request :
         {Request{Request::ListGames{}}, Request{Request::Ping{}}, Request{Request::GetGame{"nope"}}}) {
      (void)co_await stream->send.write(quic::encode_frame(request.encode().view()).value());
    }
    (void)co_await stream->send.finish();
    quic::FrameReader reader(std::move(stream->recv));
    std::vector<std::string> texts;
    while (auto frame = co_await reader.next()) {
      if (!*frame)
        break;
      texts.push_back(proto::Response::decode(std::move(**frame)).to_text());
    }
    co_return texts;
  }());
  ASSERT_EQ(answer.size(), 3u);
  EXPECT_EQ(answer[0], "ListGames([G: Gee  (0 MB)])");
  EXPECT_EQ(answer[1], "Pong");
  EXPECT_EQ(answer[2], "GameNotFound(\"nope\")");
}

// A peer that pings closes its connection once it has the answer, and that close may reach the server before
// the stream's end: the server notes it at DEBUG, not as an error.
TEST_F(ServingTest, APeerThatClosesAfterItsAnswerIsNoError) {
  log::ScopedCapture capture;
  struct CloseAfter {
    rt::Task<std::string> before(quic::Connection&) { co_return ""; }
    void after(quic::Connection& connection) { connection.close(); }
  };
  EXPECT_EQ(ping_then(CloseAfter{}), "Pong");
  const auto closed = [&] {
    for (const auto& record : capture->records()) {
      if (record.level == log::Level::Debug && record.target == "vessiq_peer::services::stream" &&
          record.message.ends_with(" peer stream error: connection closed by the peer"))
        return true;
    }
    return false;
  };
  // Polled because the close is sent only after the client has its answer. The check for errors
  // comes afterwards, once the close has been logged.
  EXPECT_TRUE(vessiq::testing::wait_until(closed));
  for (const auto& record : capture->records())
    EXPECT_NE(record.level, log::Level::Error) << record.target << ": " << record.message;
}

// Streams that fail alike are logged once per interval, however many there are: a flood of them leaves one
// line, not one per stream.
TEST_F(ServingTest, StreamFailuresOfOneCauseAreLoggedOncePerInterval) {
  log::ScopedCapture capture;
  // The streams of one connection are served on its thread, in order: the ping after the resets is answered
  // once they were read.
  struct ResetStreams {
    rt::Task<std::string> before(quic::Connection& connection) {
      for (int i = 0; i < 8; ++i) {
        auto stream = co_await connection.open_bi();
        if (!stream)
          co_return "no stream";
        (void)co_await stream->send.write(std::string("\0\0", 2));  // half of a frame's length
        stream->send.reset(1);
      }
      co_return "";
    }
    void after(quic::Connection&) {}
  };
  EXPECT_EQ(ping_then(ResetStreams{}), "Pong");
  const auto errors = [&] {
    std::size_t n = 0;
    for (const auto& record : capture->records())
      n += record.level == log::Level::Error;
    return n;
  };
  ASSERT_TRUE(vessiq::testing::wait_until([&] { return errors() > 0; }));
  EXPECT_EQ(errors(), 1u);
  EXPECT_TRUE(capture->contains_text(" peer stream error: stream reset by the peer"));
}

// A peer's path with control characters reaches every log line escaped.
TEST_F(ServingTest, APeersPathIsLoggedEscaped) {
  log::ScopedCapture capture;
  using namespace std::string_literals;
  // The s suffix keeps the zero byte and what follows it; a plain literal would end the path at
  // "line". The prefix G/ gets the path past admission, so it fails later, while streaming.
  EXPECT_EQ(file_data("G", "G/\x1b[2J\nforged line\0.ovk"s).bytes, "");
  const auto failed = [&] { return capture->contains_text("failed to stream file"); };
  ASSERT_TRUE(vessiq::testing::wait_until(failed));
  EXPECT_TRUE(capture->contains_text("failed to stream file G/\\u{1b}[2J\\nforged line\\0.ovk: "));
  // Covers all captured lines, not just the failure. Where char is signed, bytes from 0x80 up
  // would be negative and pass for control characters without the cast.
  for (const auto& record : capture->records()) {
    for (const char c : record.message)
      EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20) << record.message;
  }
}

TEST(ServingPaths, AdmissionTable) {
  struct Case {
    const char* path;
    bool admitted;
  };
  // The game id must match exactly (g/f is refused), while local is matched in any case. A parent
  // segment is refused even where the path would stay inside the game, as in G/a/../b.
  const Case cases[] = {{"G/data.ovk", true}, {"G\\sub\\f", true},  {"./G/f", true},     {"G", true},
                        {"G/local", false},   {"G/Local/x", false}, {"g/f", false},      {"", false},
                        {"G/a/../b", false},  {"LOCAL", false},     {"G/./LoCaL", false}};
  for (const auto& c : cases)
    EXPECT_EQ(server::is_admissible_path("G", c.path), c.admitted) << c.path;
}

}  // namespace
}  // namespace vessiq::peer
