#include <gtest/gtest.h>

#include <random>

#include "download_test_support.hpp"
#include "log/capture.hpp"
#include "peer/download/transport.hpp"
#include "proto/request.hpp"
#include "rt/race.hpp"
#include "support/peer_test_support.hpp"

namespace vessiq::peer::download::testing {
namespace {

using vessiq::testing::read_text;

// Whole downloads over QUIC from peers that run the real serving side.
class QuicDownloadTest : public DownloadTest {
 protected:
  QuicDownloadTest() {
    std::mt19937 random(3);
    for (const auto& [path, size] : std::vector<std::pair<std::string, std::size_t>>{{"G/version.ini", 8},
                                                                                     {"G/a.ovk", 3 << 20},
                                                                                     {"G/sub/b.bin", 777777},
                                                                                     {"G/empty", 0},
                                                                                     {"G/c.ovk", 1 << 20}}) {
      std::string content(size, '\0');
      for (auto& c : content)
        c = static_cast<char>(random());
      content_[path] = path == "G/version.ini" ? "20240101" : content;
    }
  }

  /// Puts the game into a serving peer's game directory.
  void give_game(peer::testing::TestPeer& peer) {
    for (const auto& [path, content] : content_)
      peer.dir.write("games/" + path, content);
  }
  std::vector<db::GameFileDescription> listing() const {
    std::vector<db::GameFileDescription> out{file("G", "G/sub", 0, true)};
    for (const auto& [path, content] : content_)
      out.push_back(file("G", path, content.size()));
    return out;
  }
  Result<void> download(std::vector<SocketAddr> peers) {
    DownloadOptions options{.fetch = quic_peer_fetch(peer::testing::shared_network())};
    return run(orchestrate_download("G", listing(), game_dir(), DownloadSources{.peers = std::move(peers)},
                                    events(), cancel_, std::move(options)));
  }
  void expect_identical_copy() {
    for (const auto& [path, content] : content_)
      EXPECT_TRUE(slurp(game_dir() / path) == content) << path;
  }

  std::map<std::string, std::string> content_;
};

TEST_F(QuicDownloadTest, TwoPeersShareTheChunks) {
  peer::testing::TestPeer a(runtime_, "peer-a", {"G"});
  peer::testing::TestPeer b(runtime_, "peer-b", {"G"});
  give_game(a);
  give_game(b);
  ASSERT_TRUE(download({a.addr, b.addr}));
  expect_identical_copy();
  std::set<std::string> deliverers;
  for (const auto& event : take_events()) {
    if (const auto* chunk = event.get_if<events::DownloadGameFileChunkFinished>())
      deliverers.insert(chunk->peer_addr.to_string());
  }
  EXPECT_EQ(deliverers, (std::set<std::string>{a.addr.to_string(), b.addr.to_string()}));
}

// B does not offer the game: it declines every request, and its chunks come from A in the retry pass.
TEST_F(QuicDownloadTest, ChunksDeclinedByOnePeerComeFromTheOther) {
  log::ScopedCapture capture;
  peer::testing::TestPeer a(runtime_, "peer-a", {"G"});
  peer::testing::TestPeer b(runtime_, "peer-b", {});
  give_game(a);
  give_game(b);
  ASSERT_TRUE(download({a.addr, b.addr}));
  expect_identical_copy();
  EXPECT_TRUE(capture->contains_text("Retrying"));
}

// A peer that sends the chunks asked of it 1 KiB per 50 ms, steadily enough never to stall; counts the
// streams whose reader stopped them.
peer::testing::StreamScript slow_peer(std::map<std::string, std::string> content,
                                      std::shared_ptr<std::atomic<int>> stopped) {
  return [content, stopped](quic::SendStream send, Bytes frame) -> rt::Task<void> {
    const auto request = proto::Request::decode(std::move(frame));
    const auto* chunk = std::get_if<proto::Request::GetGameFileChunk>(&request.value);
    const auto file = chunk ? content.find(chunk->relative_path) : content.end();
    if (file == content.end())
      co_return;
    const std::string bytes = file->second.substr(chunk->offset, chunk->length);
    for (std::size_t at = 0; at < bytes.size(); at += 1024) {
      if (!co_await send.write(bytes.substr(at, 1024))) {
        ++*stopped;
        co_return;
      }
      co_await rt::sleep(std::chrono::milliseconds(50));
    }
    (void)co_await send.finish();
  };
}

// B is slow but steady: once A has delivered its own chunks it takes B's too, the first copy of each chunk to
// arrive wins, B's streams are stopped, and no try counts as failed.
TEST_F(QuicDownloadTest, AnIdlePeerTakesTheChunksOfASlowOne) {
  log::ScopedCapture capture;
  content_.erase("G/empty");
  content_.erase("G/sub/b.bin");
  peer::testing::TestPeer a(runtime_, "peer-a", {"G"});
  give_game(a);
  auto stopped = std::make_shared<std::atomic<int>>(0);
  peer::testing::ScriptedPeer b(runtime_, slow_peer(content_, stopped));
  // Only a bound for the failure: B alone would need minutes.
  DownloadOptions options{.fetch = quic_peer_fetch(peer::testing::shared_network())};
  auto done = run(
      rt::timeout(std::chrono::seconds(120),
                  orchestrate_download("G", listing(), game_dir(), DownloadSources{.peers = {a.addr, b.addr}},
                                       events(), cancel_, std::move(options))));
  ASSERT_TRUE(done) << "the download did not end";
  ASSERT_TRUE(*done) << done->error().chain();
  expect_identical_copy();
  EXPECT_GE(b.requests(), 1);
  EXPECT_TRUE(capture->contains_text(fmt::format("is far behind on {}; also downloading it from {}",
                                                 b.addr.to_string(), a.addr.to_string())));
  EXPECT_FALSE(capture->contains_text("Failed to download chunk"));
  EXPECT_FALSE(capture->contains_text("Retrying"));

  const auto events = take_events();
  std::set<std::pair<std::string, std::uint64_t>> delivered;
  for (const auto& chunk : events_of<events::DownloadGameFileChunkFinished>(events))
    EXPECT_TRUE(delivered.emplace(chunk.relative_path, chunk.offset).second) << chunk.relative_path;
  EXPECT_EQ(delivered.size(), content_.size());
  const auto progress = events_of<events::DownloadGameFilesProgress>(events);
  ASSERT_FALSE(progress.empty());
  for (const auto& report : progress)
    EXPECT_LE(report.downloaded_bytes, report.total_bytes);
  EXPECT_EQ(progress.back().downloaded_bytes, progress.back().total_bytes);
  // B hears of it when it next writes.
  for (int i = 0; i < 2000 && stopped->load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(stopped->load(), 1);
}

}  // namespace
}  // namespace vessiq::peer::download::testing
