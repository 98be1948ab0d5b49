#include "peer/download/transport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "download_test_support.hpp"
#include "log/capture.hpp"
#include "proto/request.hpp"
#include "quic/frame.hpp"
#include "rt/race.hpp"
#include "rt/time.hpp"
#include "support/quic_test_support.hpp"

namespace vessiq::peer::download::testing {
namespace {

using namespace std::chrono_literals;
using vessiq::testing::read_text;

// The served bytes of `path` at each position.
std::string served(const std::string& path, std::uint64_t offset, std::uint64_t length) {
  std::string out(length, '\0');
  const auto seed = std::hash<std::string>()(path);
  for (std::uint64_t i = 0; i < length; ++i)
    out[i] = static_cast<char>((offset + i) * 131 + seed + ((offset + i) >> 9));
  return out;
}

// A chunk server whose behaviour follows the requested file's name: "short" sends half, "decline" nothing,
// "reset" half and then a reset, "surplus" 4 KiB more than asked in the same write, "late-surplus" the chunk
// and then, after a pause, more bytes, "hang" nothing and never ends, "stall" half and then nothing while the
// stream and its connection stay open, "trickle" 10 bytes every 150 ms; anything else the chunk, after a
// short pause so that transfers overlap. The stream numbered `refuse_stream` (1 = first) of a connection is
// refused. The most streams open at once is counted from the request until just before the end of the answer.
class FaultServer {
 public:
  struct State {
    std::atomic<int> open{0};
    std::atomic<int> max_open{0};
    std::atomic<int> refuse_stream{0};
  };

  FaultServer(rt::Runtime& runtime, const quic::Identity& identity) {
    // A request stream's window smaller than a request: the client's request waits for the server to read it,
    // so a stream the server refuses (stops) fails while the client is still sending its request.
    quic::Settings settings = quic::server_settings();
    settings.max_stream_data_remote = 16;
    auto bound = quic::Server::bind(runtime.executor(), identity,
                                    quic::SocketAddr(asio::ip::make_address_v4("127.0.0.1"), 0), settings);
    EXPECT_TRUE(bound) << bound.error().chain();
    server_ = std::make_shared<quic::Server>(std::move(*bound));
    rt::spawn(runtime.executor(), accept_loop(server_, state_));
  }
  ~FaultServer() { server_->close(); }

  SocketAddr address() const { return net::from_endpoint(server_->local_address()); }
  int max_open() const { return state_->max_open; }
  void refuse_stream(int number) { state_->refuse_stream = number; }

 private:
  using Self = std::shared_ptr<State>;

  static rt::Task<void> accept_loop(std::shared_ptr<quic::Server> server, Self self) {
    const auto executor = co_await asio::this_coro::executor;
    while (auto connection = co_await server->accept())
      rt::spawn(executor, serve_connection(std::move(*connection), self));
  }

  static rt::Task<void> serve_connection(quic::Connection connection, Self self) {
    const auto executor = co_await asio::this_coro::executor;
    for (int count = 1;; ++count) {
      auto stream = co_await connection.accept_bi();
      if (!stream)
        co_return;
      if (count == self->refuse_stream) {
        stream->recv.stop(7);
        continue;
      }
      rt::spawn(executor, serve_stream(std::move(*stream), self));
    }
  }

  static rt::Task<void> serve_stream(quic::Stream stream, Self self) {
    quic::FrameReader reader(std::move(stream.recv));
    auto frame = co_await quic::read_one_frame(reader);
    if (!frame)
      co_return;
    // Like the real server, read the request side to its end before answering.
    const auto end = co_await reader.next();
    if (!end || *end)
      co_return;
    const auto request = proto::Request::decode(std::move(*frame));
    const auto* chunk = std::get_if<proto::Request::GetGameFileChunk>(&request.value);
    if (chunk == nullptr)
      co_return;
    const int open = ++self->open;
    for (int seen = self->max_open; open > seen && !self->max_open.compare_exchange_weak(seen, open);) {
    }
    const std::string& path = chunk->relative_path;
    auto& send = stream.send;
    const auto half = chunk->length / 2;
    if (path.find("hang") != std::string::npos) {
      co_await rt::sleep(1h);
    } else if (path.find("stall") != std::string::npos) {
      (void)co_await send.write(served(path, chunk->offset, half));
      co_await rt::sleep(1h);
    } else if (path.find("trickle") != std::string::npos) {
      for (std::uint64_t at = 0; at < chunk->length; at += 10) {
        if (!co_await send.write(
                served(path, chunk->offset + at, std::min<std::uint64_t>(10, chunk->length - at))))
          break;
        co_await rt::sleep(150ms);
      }
    } else if (path.find("late-surplus") != std::string::npos) {
      (void)co_await send.write(served(path, chunk->offset, chunk->length));
      co_await rt::sleep(100ms);
      (void)co_await send.write(std::string(10, 'S'));
    } else if (path.find("surplus") != std::string::npos) {
      (void)co_await send.write(served(path, chunk->offset, chunk->length) + std::string(4096, 'S'));
    } else if (path.find("short") != std::string::npos) {
      (void)co_await send.write(served(path, chunk->offset, half));
    } else if (path.find("reset") != std::string::npos) {
      (void)co_await send.write(served(path, chunk->offset, half));
      co_await rt::sleep(50ms);
      send.reset(3);
    } else if (path.find("decline") == std::string::npos) {
      co_await rt::sleep(20ms);
      (void)co_await send.write(served(path, chunk->offset, chunk->length));
    }
    --self->open;
    (void)co_await send.finish();
  }

  std::shared_ptr<quic::Server> server_;
  Self state_ = std::make_shared<State>();
};

// A peer whose transport settings are `settings` and that never reads a stream it accepted.
class MuteServer {
 public:
  MuteServer(rt::Runtime& runtime, const quic::Identity& identity, const quic::Settings& settings) {
    auto bound = quic::Server::bind(runtime.executor(), identity,
                                    quic::SocketAddr(asio::ip::make_address_v4("127.0.0.1"), 0), settings);
    EXPECT_TRUE(bound) << bound.error().chain();
    server_ = std::make_shared<quic::Server>(std::move(*bound));
    rt::spawn(runtime.executor(), accept_loop(server_));
  }
  ~MuteServer() { server_->close(); }

  SocketAddr address() const { return net::from_endpoint(server_->local_address()); }

 private:
  static rt::Task<void> accept_loop(std::shared_ptr<quic::Server> server) {
    const auto executor = co_await asio::this_coro::executor;
    while (auto connection = co_await server->accept())
      rt::spawn(executor, hold_streams(std::move(*connection)));
  }
  static rt::Task<void> hold_streams(quic::Connection connection) {
    std::vector<quic::Stream> held;
    while (auto stream = co_await connection.accept_bi())
      held.push_back(std::move(*stream));
  }

  std::shared_ptr<quic::Server> server_;
};

class TransportTest : public DownloadTest {
 protected:
  static void SetUpTestSuite() {
    dir_shared_ = new vessiq::testing::TempDir();
    network_ = new net::SharedNetwork(std::make_shared<const net::Network>(
        net::Network{quic::testing::make_identity(*dir_shared_, "shared")}));
  }
  static void TearDownTestSuite() {
    delete network_;
    delete dir_shared_;
  }

  PeerTransfer transfer(SocketAddr peer, std::vector<DownloadChunk> chunks,
                        std::shared_ptr<VersionIniSentinel> sentinel = nullptr) {
    return PeerTransfer{.chunks = std::move(chunks),
                        .game_dir = game_dir(),
                        .peer = peer,
                        .game_id = "G",
                        .cancel = cancel_,
                        .progress = progress_,
                        .sentinel = std::move(sentinel)};
  }
  Result<std::vector<ChunkOutcome>> fetch(PeerTransfer transfer) {
    return run(download_from_peer(std::move(transfer), *network_));
  }
  static DownloadChunk chunk(std::string path, std::uint64_t offset, std::uint64_t length) {
    return DownloadChunk{std::move(path), {}, offset, length, 0};
  }
  /// A file of `size` bytes of 'x' below the game directory.
  void prefill(const std::string& path, std::uint64_t size) {
    dir_.write("games/" + path, std::string(size, 'x'));
  }

  static inline vessiq::testing::TempDir* dir_shared_ = nullptr;
  static inline net::SharedNetwork* network_ = nullptr;
  std::shared_ptr<DownloadProgress> progress_ = DownloadProgress::make(0);
  FaultServer server_{runtime_, (*network_)->identity};
};

std::string text_of(const ChunkOutcome& outcome) {
  return outcome.result ? "ok" : outcome.result.error().chain();
}

TEST_F(TransportTest, ChunksLandAtTheirOffsetsWithAtMostFourInFlight) {
  std::vector<DownloadChunk> chunks;
  for (std::uint64_t i = 0; i < 10; ++i)
    chunks.push_back(chunk("G/data/ten.bin", i * kMiB, kMiB));
  prefill("G/data/ten.bin", 10 * kMiB);
  auto outcomes = fetch(transfer(server_.address(), chunks));
  ASSERT_TRUE(outcomes) << outcomes.error().chain();
  ASSERT_EQ(outcomes->size(), 10u);
  for (const auto& outcome : *outcomes) {
    EXPECT_TRUE(outcome.result) << text_of(outcome);
    EXPECT_EQ(outcome.peer, server_.address());
  }
  EXPECT_TRUE(slurp(game_dir() / "G/data/ten.bin") == served("G/data/ten.bin", 0, 10 * kMiB));
  EXPECT_LE(server_.max_open(), 4);
  EXPECT_GE(server_.max_open(), 1);
  EXPECT_EQ(progress_->downloaded_bytes.load(), 10 * kMiB);
  EXPECT_EQ(progress_->active_peer_count(), 0u);
}

TEST_F(TransportTest, OutcomeTable) {
  struct Case {
    std::string path;
    std::uint64_t offset, length;
    std::string expected;  // "ok", or the start of the outcome's text
  };
  const std::vector<Case> cases{
      {"G/short.bin", 100, 1000,
       "Incomplete chunk download: expected 1000 bytes, received 500 bytes for file G/short.bin at offset "
       "100"},
      {"G/decline.bin", 0, 1000,
       "Incomplete chunk download: expected 1000 bytes, received 0 bytes for file G/decline.bin at offset 0"},
      {"G/decline-empty.bin", 0, 0, "ok"},
      {"G/surplus.bin", 100, 1000, "Incomplete chunk download: expected 1000 bytes, received "},
      {"G/late-surplus.bin", 100, 1000,
       "Incomplete chunk download: expected 1000 bytes, received 1010 bytes for file G/late-surplus.bin at "
       "offset 100"},
      {"G/empty-surplus.bin", 0, 0, "Incomplete chunk download: expected 0 bytes, received "},
      {"G/local/x.bin", 0, 10, "refusing to download G/local/x.bin for game G: \"local\" is reserved"},
      {"H/x.bin", 0, 10, "refusing to download H/x.bin for game G: the path is not inside the game's folder"},
  };
  for (const auto& c : cases)
    prefill(c.path.starts_with("G/local") || c.path.starts_with("H/") ? "G/unused" : c.path, 8192);
  for (const auto& c : cases) {
    auto outcomes = fetch(transfer(server_.address(), {chunk(c.path, c.offset, c.length)}));
    ASSERT_TRUE(outcomes) << c.path;
    ASSERT_EQ(outcomes->size(), 1u);
    EXPECT_TRUE(text_of(outcomes->front()).starts_with(c.expected))
        << c.path << ": " << text_of(outcomes->front());
  }
  // Bytes outside the chunk's range never change, whatever the peer sent; the empty chunk truncated its file.
  for (const char* path : {"G/surplus.bin", "G/late-surplus.bin", "G/short.bin"}) {
    const std::string content = read_text(game_dir() / path);
    ASSERT_EQ(content.size(), 8192u) << path;
    EXPECT_EQ(content.substr(0, 100), std::string(100, 'x')) << path;
    EXPECT_EQ(content.substr(1100), std::string(8192 - 1100, 'x')) << path;
  }
  EXPECT_EQ(fs::file_size(game_dir() / "G/decline-empty.bin"), 0u);
  EXPECT_FALSE(fs::exists(game_dir() / "G/local"));
  EXPECT_FALSE(fs::exists(game_dir() / "H"));
}

TEST_F(TransportTest, ResetMidStreamFailsWithTheTransportError) {
  prefill("G/reset.bin", 4096);
  auto outcomes = fetch(transfer(server_.address(), {chunk("G/reset.bin", 0, 4096)}));
  ASSERT_TRUE(outcomes);
  ASSERT_FALSE(outcomes->front().result);
  EXPECT_FALSE(text_of(outcomes->front()).starts_with("Incomplete")) << text_of(outcomes->front());
}

// A peer that stops sending in mid-chunk fails that chunk once a stall limit has passed without the rest of
// it; the other chunks of the same connection are delivered.
TEST_F(TransportTest, StalledStreamFailsItsChunkAfterTheStallLimit) {
  auto network = std::make_shared<net::Network>(**network_);
  network->chunk_stall_limit = 300ms;
  prefill("G/stall.bin", 1000);
  prefill("G/fine.bin", 1000);
  auto outcomes = run(download_from_peer(
      transfer(server_.address(), {chunk("G/stall.bin", 0, 1000), chunk("G/fine.bin", 0, 1000)}), network));
  ASSERT_TRUE(outcomes) << outcomes.error().chain();
  ASSERT_EQ(outcomes->size(), 2u);
  std::map<std::string, std::string> by_path;
  for (const auto& outcome : *outcomes)
    by_path[outcome.chunk.relative_path] = text_of(outcome);
  EXPECT_EQ(by_path["G/fine.bin"], "ok");
  EXPECT_EQ(by_path["G/stall.bin"],
            "Stalled chunk download: 500 bytes in 300 ms, fewer than 1000, after 500 of 1000 bytes for file "
            "G/stall.bin at offset 0");
  EXPECT_EQ(progress_->active_peer_count(), 0u);
}

// A peer that trickles fails its chunk once a stall limit has brought less than the least a window needs; a
// peer that grants no stream, or never takes the request, fails the chunk as stalled too, and the chunks
// queued behind it with it.
TEST_F(TransportTest, SlowOrMutePeerFailsTheChunkAsStalled) {
  quic::Settings no_streams = quic::server_settings();
  no_streams.max_streams_bidi = 0;
  quic::Settings no_reads = quic::server_settings();
  no_reads.max_stream_data_remote = 16;  // less than a request, which is never read
  MuteServer grants_no_stream(runtime_, (*network_)->identity, no_streams);
  MuteServer reads_nothing(runtime_, (*network_)->identity, no_reads);
  struct Case {
    SocketAddr peer;
    std::string path;
    std::string expected;  // the start of the first chunk's outcome
  };
  const std::vector<Case> cases{
      {server_.address(), "G/trickle.bin", "Stalled chunk download: "},
      {grants_no_stream.address(), "G/a.bin",
       "Stalled chunk download: no stream or no request taken for 300 ms for file G/a.bin at offset 0"},
      {reads_nothing.address(), "G/a.bin",
       "Stalled chunk download: no stream or no request taken for 300 ms for file G/a.bin at offset 0"},
  };
  auto network = std::make_shared<net::Network>(**network_);
  network->chunk_stall_limit = 300ms;
  prefill("G/trickle.bin", 100'000);
  for (const auto& c : cases) {
    const std::vector<DownloadChunk> chunks{chunk(c.path, 0, 100'000), chunk(c.path, 100'000, 100)};
    // Only a bound for the failure: each case ends after about one stall limit.
    auto outcomes = run(rt::timeout(60s, download_from_peer(transfer(c.peer, chunks), network)));
    ASSERT_TRUE(outcomes) << c.path << " never ended";
    ASSERT_TRUE(*outcomes) << outcomes->error().chain();
    std::map<std::uint64_t, std::string> by_offset;
    for (const auto& outcome : **outcomes)
      by_offset[outcome.chunk.offset] = text_of(outcome);
    const std::string first = by_offset[0];
    EXPECT_TRUE(first.starts_with(c.expected)) << first;
    if (c.path != "G/trickle.bin") {
      EXPECT_EQ(by_offset[100'000], "peer stream unavailable after earlier open failure: " + first);
    }
  }
  EXPECT_EQ(progress_->active_peer_count(), 0u);
}

TEST_F(TransportTest, RefusedStreamFailsTheQueuedChunksAndLetsTheRunningOnesFinish) {
  log::ScopedCapture capture;
  server_.refuse_stream(3);
  std::vector<DownloadChunk> chunks;
  for (std::uint64_t i = 0; i < 10; ++i)
    chunks.push_back(chunk("G/ten.bin", i * 1000, 1000));
  prefill("G/ten.bin", 10'000);
  auto outcomes = fetch(transfer(server_.address(), chunks));
  ASSERT_TRUE(outcomes) << outcomes.error().chain();
  ASSERT_EQ(outcomes->size(), 10u);
  std::map<std::uint64_t, std::string> by_offset;
  for (const auto& outcome : *outcomes)
    by_offset[outcome.chunk.offset] = text_of(outcome);
  EXPECT_EQ(by_offset[0], "ok");
  EXPECT_EQ(by_offset[1000], "ok");
  const std::string open_failure = by_offset[2000];
  EXPECT_TRUE(open_failure.starts_with("failed to open chunk stream: ")) << open_failure;
  for (std::uint64_t offset = 3000; offset < 10'000; offset += 1000)
    EXPECT_EQ(by_offset[offset], "peer stream unavailable after earlier open failure: " + open_failure);
  // Only the started chunks say so.
  std::size_t started = 0;
  for (const auto& record : capture->records())
    started += record.message.starts_with("Downloading chunk G/ten.bin");
  EXPECT_EQ(started, 3u);
}

// A stream that brings bytes tells that its peer is sending, at most once a second while the news is taken,
// and again at the next block while it is not (the peer table was busy).
TEST_F(TransportTest, ASendingPeerIsToldHeardAtMostOnceASecondPerStream) {
  struct Case {
    int refused;  // calls answered false first
  };
  for (const Case c : {Case{0}, Case{3}}) {
    auto calls = std::make_shared<std::vector<std::pair<rt::Clock::time_point, bool>>>();
    auto mutex = std::make_shared<std::mutex>();
    auto heard = [calls, mutex, refused = c.refused, peer = server_.address()](const SocketAddr& addr) {
      EXPECT_EQ(addr, peer);
      std::lock_guard lock(*mutex);
      const bool taken = static_cast<int>(calls->size()) >= refused;
      calls->emplace_back(rt::Clock::now(), taken);
      return taken;
    };
    prefill("G/trickle.bin", 200);
    // 10 bytes every 150 ms: about 3 s.
    auto outcomes =
        run(quic_peer_fetch(*network_, heard)(transfer(server_.address(), {chunk("G/trickle.bin", 0, 200)})));
    ASSERT_TRUE(outcomes);
    ASSERT_TRUE(outcomes->front().result) << text_of(outcomes->front());
    std::lock_guard lock(*mutex);
    ASSERT_GE(calls->size(), static_cast<std::size_t>(c.refused + 2));
    for (std::size_t i = 1; i < calls->size(); ++i) {
      if ((*calls)[i - 1].second) {
        EXPECT_GE((*calls)[i].first - (*calls)[i - 1].first, 1s) << "call " << i;
      }
    }
  }
}

TEST_F(TransportTest, VersionIniGoesIntoTheSentinelOnly) {
  auto sentinel = *VersionIniSentinel::make(file("G", "G/version.ini", 8));
  auto outcomes = fetch(transfer(server_.address(), {chunk("G/version.ini", 0, 8)}, sentinel));
  ASSERT_TRUE(outcomes);
  EXPECT_TRUE(outcomes->front().result) << text_of(outcomes->front());
  EXPECT_EQ(run(sentinel->contents()), served("G/version.ini", 0, 8));
  EXPECT_FALSE(fs::exists(game_dir() / "G"));
}

TEST_F(TransportTest, UnreachablePeerFailsEveryChunkInOrder) {
  asio::io_context io;
  asio::ip::udp::socket probe(io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  const auto port = probe.local_endpoint().port();
  probe.close();
  const auto nobody = *proto::SocketAddr::parse(fmt::format("127.0.0.1:{}", port));
  auto outcomes = fetch(transfer(nobody, {chunk("G/a", 0, 1), chunk("G/b", 0, 1)}));
  ASSERT_TRUE(outcomes);
  ASSERT_EQ(outcomes->size(), 2u);
  EXPECT_EQ((*outcomes)[0].chunk.relative_path, "G/a");
  EXPECT_EQ((*outcomes)[1].chunk.relative_path, "G/b");
  for (const auto& outcome : *outcomes)
    EXPECT_TRUE(text_of(outcome).starts_with("peer connection failed: ")) << text_of(outcome);
}

TEST_F(TransportTest, EmptyListAndCancellation) {
  cancel_.cancel();
  auto empty = fetch(transfer(server_.address(), {}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(fetch(transfer(server_.address(), {chunk("G/a", 0, 1)})).error().chain(),
            "download cancelled for game G");
}

TEST_F(TransportTest, CancellationWhileTransfersRunStopsThem) {
  prefill("G/hang.bin", 100);
  auto done = rt::unbounded_channel<Result<std::vector<ChunkOutcome>>>();
  rt::spawn(runtime_.executor(),
            [](PeerTransfer t, net::SharedNetwork n,
               rt::Sender<Result<std::vector<ChunkOutcome>>> done) -> rt::Task<void> {
              (void)done.send(co_await download_from_peer(std::move(t), n));
            }(transfer(server_.address(), {chunk("G/hang.bin", 0, 50), chunk("G/hang.bin", 50, 50)}),
                                                                   *network_, done.first));
  for (int i = 0; i < 2000 && progress_->in_flight_count(server_.address()) < 2; ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(progress_->in_flight_count(server_.address()), 2u);
  cancel_.cancel();
  auto result = run(done.second.recv());
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().chain(), "download cancelled for game G");
  EXPECT_EQ(progress_->active_peer_count(), 0u);
}

}  // namespace
}  // namespace vessiq::peer::download::testing
