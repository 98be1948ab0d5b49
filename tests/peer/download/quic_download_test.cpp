#include <gtest/gtest.h>

#include <random>

#include "download_test_support.hpp"
#include "log/capture.hpp"
#include "peer/download/transport.hpp"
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

}  // namespace
}  // namespace vessiq::peer::download::testing
