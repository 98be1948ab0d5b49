#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "rt/channel.hpp"
#include "support/quic_test_support.hpp"
#include "support/shaped_hop.hpp"

namespace vessiq::quic::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kPiece = 1 << 20;

// Answers every stream of every connection with as many bytes as its request names, written in pieces of
// 1 MiB as a file is served, then finishes it.
rt::Task<void> serve_bytes(Stream stream) {
  auto request = co_await stream.recv.read();
  if (!request || !*request)
    co_return;
  const std::size_t bytes = std::stoul(**request);
  for (std::size_t sent = 0; sent < bytes; sent += kPiece) {
    if (!co_await stream.send.write(std::string(std::min(kPiece, bytes - sent), 'x')))
      co_return;
  }
  (void)co_await stream.send.finish();
}

rt::Task<void> bytes_server(std::shared_ptr<Server> server) {
  for (;;) {
    auto connection = co_await server->accept();
    if (!connection)
      co_return;
    const auto executor = connection->executor();
    rt::spawn(executor, serve_streams(std::move(*connection), serve_bytes));
  }
}

// What has arrived on each stream, and for each stream the bytes that arrived on the others before its first
// block, and the most between two of its blocks.
struct Progress {
  explicit Progress(std::size_t streams)
      : received(streams), others_seen(streams), first_wait(streams), longest_wait(streams) {}

  void arrived(std::size_t index, std::size_t bytes) {
    std::lock_guard lock(mu);
    const std::size_t others = total - received[index];
    if (received[index] == 0)
      first_wait[index] = others;
    else
      longest_wait[index] = std::max(longest_wait[index], others - others_seen[index]);
    others_seen[index] = others;
    received[index] += bytes;
    total += bytes;
  }

  std::mutex mu;
  std::size_t total = 0;
  std::vector<std::size_t> received, others_seen, first_wait, longest_wait;
};

// Reads one answer as a download does: credit goes back only after each mebibyte was stored.
rt::Task<Result<void>> read_answer(Stream stream, std::size_t index, std::size_t expected,
                                   std::shared_ptr<Progress> progress) {
  stream.recv.hold_credit();
  std::size_t got = 0, held = 0;
  for (;;) {
    VESSIQ_CO_TRY_ASSIGN(auto block, co_await stream.recv.read());
    if (!block)
      break;
    progress->arrived(index, block->size());
    got += block->size();
    held += block->size();
    if (held >= kPiece || got >= expected) {
      stream.recv.consume(held);
      held = 0;
    }
  }
  if (got != expected)
    co_return fail(Error(fmt::format("stream {} brought {} of {} bytes", index, got, expected)));
  co_return Result<void>{};
}

rt::Task<Result<void>> ask_on_streams(Identity identity, SocketAddr address, Settings settings,
                                      std::size_t streams, std::size_t bytes,
                                      std::shared_ptr<Progress> progress) {
  VESSIQ_CO_TRY_ASSIGN(Connection connection, co_await connect_peer(identity, address, settings));
  auto [done_tx, done_rx] = rt::unbounded_channel<Result<void>>();
  for (std::size_t i = 0; i < streams; ++i) {
    VESSIQ_CO_TRY_ASSIGN(Stream stream, co_await connection.open_bi());
    VESSIQ_CO_TRY(co_await stream.send.write(std::to_string(bytes)));
    VESSIQ_CO_TRY(co_await stream.send.finish());
    rt::spawn(connection.executor(),
              [](Stream stream, std::size_t i, std::size_t bytes, std::shared_ptr<Progress> progress,
                 rt::Sender<Result<void>> done) -> rt::Task<void> {
                (void)done.send(co_await read_answer(std::move(stream), i, bytes, progress));
              }(std::move(stream), i, bytes, progress, done_tx));
  }
  for (std::size_t i = 0; i < streams; ++i) {
    auto result = co_await done_rx.recv();
    if (!result)
      co_return fail(Error("a reader went away"));
    VESSIQ_CO_TRY(*result);
  }
  co_return Result<void>{};
}

// Several streams of one connection are asked for much at once over a link slower than the server, whose
// send buffer is then full all the time. Each stream gets its part of the link while the others flow: none
// waits, for its first bytes or between two of its blocks, while its siblings receive half an answer, as it
// did when the buffer's freed room always went to the writers that were ready first.
TEST_F(QuicTest, StreamsOfOneConnectionShareASlowLink) {
  constexpr std::size_t kStreams = 4, kAnswer = 4 << 20;
  Settings server = server_settings();
  server.max_udp_payload = 1'472;  // Ethernet
  server.idle_timeout = 30s;
  server.max_stream_send_buffer = server.max_conn_send_buffer = kAnswer / 8;
  start_server(server);
  rt::spawn(runtime_.executor(), bytes_server(server_));
  // 100 Mbit/s with 20 ms of queue.
  vessiq::testing::ShapedHop hop(loopback(server_->local_address()), 12'500'000, 250'000);
  Settings client = client_settings();  // as a download's
  client.max_udp_payload = 1'472;
  client.max_stream_data_local = 4 << 20;
  client.max_data = kStreams * (4 << 20);
  client.own_io_context = true;
  auto progress = std::make_shared<Progress>(kStreams);
  auto result = run(ask_on_streams(*shared_, hop.address(), client, kStreams, kAnswer, progress));
  ASSERT_TRUE(result) << result.error().chain();
  for (std::size_t i = 0; i < kStreams; ++i) {
    EXPECT_LT(progress->first_wait[i], kAnswer / 2) << "stream " << i;
    EXPECT_LT(progress->longest_wait[i], kAnswer / 2) << "stream " << i;
  }
}

}  // namespace
}  // namespace vessiq::quic::testing
