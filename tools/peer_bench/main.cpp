// peer_bench: a peer serving a 1 GiB file as 8 chunks of 128 MiB, 4 requests in flight on one connection,
// beside the raw transport moving the same bytes on 4 streams of one connection, in one run over loopback.
//
//   peer_bench [--identity DIR] [--mib N]
//
// Prints MB/s, CPU seconds per GiB and page faults of both, and their ratio (target: peer ≥ 0.9 × raw).

#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <iostream>

#include "peer/context.hpp"
#include "peer/net/network.hpp"
#include "peer/server/server.hpp"
#include "quic/frame.hpp"
#include "quic/tls.hpp"
#include "rt/race.hpp"
#include "rt/time.hpp"
#include "rt/tracker.hpp"

namespace {

using namespace vessiq;
using namespace vessiq::peer;
constexpr std::uint64_t kChunk = 128ull << 20;

struct Figure {
  double seconds = 0;
  double cpu = 0;
  long faults = 0;
};

// The process's CPU seconds and page faults so far.
Figure usage_so_far() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return {0,
          static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
              static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6,
          usage.ru_minflt + usage.ru_majflt};
}

// Reads one stream to its end and returns the byte count.
rt::Task<std::uint64_t> drain(quic::RecvStream recv) {
  std::uint64_t total = 0;
  for (;;) {
    auto block = co_await recv.read();
    if (!block || !*block)
      co_return total;
    total += (*block)->size();
  }
}

rt::Task<std::uint64_t> fetch_chunk(quic::Connection& connection, std::uint64_t offset) {
  auto stream = co_await connection.open_bi();
  if (!stream)
    co_return 0;
  proto::Request request = proto::Request::GetGameFileChunk{"bench", "bench/data.ovk", offset, kChunk};
  (void)co_await stream->send.write(quic::encode_frame(request.encode().view()).value());
  (void)co_await stream->send.finish();
  co_return co_await drain(std::move(stream->recv));
}

// Fetches `chunks` chunks, `in_flight` at a time, on one connection.
rt::Task<std::uint64_t> fetch_all(net::SharedNetwork network, proto::SocketAddr addr, int chunks,
                                  int in_flight) {
  auto connection = co_await net::connect(*network, addr);
  if (!connection)
    co_return 0;
  std::uint64_t total = 0;
  for (int first = 0; first < chunks; first += in_flight) {
    std::vector<rt::Task<std::uint64_t>> batch;
    for (int i = first; i < std::min(chunks, first + in_flight); ++i) {
      batch.push_back(fetch_chunk(*connection, static_cast<std::uint64_t>(i) * kChunk));
    }
    for (const auto n : co_await rt::join_all(std::move(batch)))
      total += n;
  }
  co_return total;
}

rt::Task<void> serve_raw_stream(quic::Stream stream, std::uint64_t bytes) {
  (void)co_await stream.recv.read();
  const std::string block(1 << 20, 'v');
  for (std::uint64_t sent = 0; sent < bytes; sent += block.size()) {
    if (!co_await stream.send.write(block))
      co_return;
  }
  (void)co_await stream.send.finish();
}

rt::Task<void> serve_raw(quic::Server& server, std::uint64_t per_stream, int streams) {
  auto connection = co_await server.accept();
  if (!connection)
    co_return;
  const auto executor = co_await asio::this_coro::executor;
  rt::TaskTracker tracker;
  for (int i = 0; i < streams; ++i) {
    auto stream = co_await connection->accept_bi();
    if (!stream)
      break;
    tracker.spawn(executor, serve_raw_stream(std::move(*stream), per_stream));
  }
  tracker.close();
  co_await tracker.wait();
  (void)co_await connection->closed();
}

rt::Task<std::uint64_t> fetch_raw_stream(quic::Connection& connection) {
  auto stream = co_await connection.open_bi();
  if (!stream)
    co_return 0;
  (void)co_await stream->send.write(std::string("go"));
  (void)co_await stream->send.finish();
  co_return co_await drain(std::move(stream->recv));
}

Figure measure(rt::Runtime& runtime, rt::Task<std::uint64_t> task, std::uint64_t expected) {
  const Figure before = usage_so_far();
  const auto start = rt::Clock::now();
  const auto got = runtime.block_on(std::move(task));
  const Figure after = usage_so_far();
  const Figure figure{std::chrono::duration<double>(rt::Clock::now() - start).count(), after.cpu - before.cpu,
                      after.faults - before.faults};
  if (got != expected)
    std::cerr << "peer_bench: received " << got << " bytes of " << expected << "\n";
  return figure;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path identity_dir = quic::default_identity_dir();
  std::uint64_t mib = 1024;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--identity")
      identity_dir = argv[i + 1];
    if (arg == "--mib")
      mib = std::stoull(argv[i + 1]);
  }
  auto identity = quic::load_identity(identity_dir);
  if (!identity) {
    std::cerr << "peer_bench: " << identity.error().chain() << "\n";
    return 1;
  }
  const std::uint64_t bytes = mib << 20;
  const int chunks = static_cast<int>((bytes + kChunk - 1) / kChunk);
  const auto dir = std::filesystem::temp_directory_path() / "vessiq-peer-bench";
  std::filesystem::create_directories(dir / "games/bench");
  {
    std::ofstream(dir / "games/bench/version.ini") << "20240101";
    std::ofstream data(dir / "games/bench/data.ovk", std::ios::binary);
    const std::string block(1 << 20, 'b');
    for (std::uint64_t i = 0; i < mib; ++i)
      data << block;
  }
  auto network = std::make_shared<const net::Network>(net::Network{*identity});
  rt::Runtime runtime;

  // The peer: a serving context over the bench folder.
  auto [tx, rx] = rt::unbounded_channel<PeerEvent>();
  PeerCtx ctx =
      make_peer_ctx(dir / "games", dir / "state", make_shared_lock<PeerDb>(), nullptr,
                    make_shared_lock<CatalogIds>({"bench"}), "bench", rt::CancellationToken(), network);
  rt::spawn(runtime.executor(), [](PeerCtx c, EventSender t) -> rt::Task<void> {
    (void)co_await server::run_quic_server(*proto::SocketAddr::parse("127.0.0.1:0"), c, t,
                                           server::advertise_bound_address());
  }(ctx, tx));
  std::optional<proto::SocketAddr> peer_addr;
  while (!(peer_addr = runtime.block_on([](PeerCtx c) -> rt::Task<std::optional<proto::SocketAddr>> {
    co_return *co_await c.local_peer_addr->read();
  }(ctx)))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto peer = measure(runtime, fetch_all(network, *peer_addr, chunks, 4), bytes);

  // The raw transport: the same bytes on 4 streams of one connection.
  auto raw_server = quic::Server::bind(runtime.executor(), *identity,
                                       quic::SocketAddr(asio::ip::make_address("127.0.0.1"), 0));
  if (!raw_server) {
    std::cerr << "peer_bench: " << raw_server.error().chain() << "\n";
    return 1;
  }
  rt::spawn(runtime.executor(), serve_raw(*raw_server, bytes / 4, 4));
  const auto raw_addr = net::from_endpoint(raw_server->local_address());
  const auto raw = measure(
      runtime,
      [](net::SharedNetwork n, proto::SocketAddr a) -> rt::Task<std::uint64_t> {
        auto connection = co_await net::connect(*n, a);
        if (!connection)
          co_return 0;
        std::vector<rt::Task<std::uint64_t>> streams;
        for (int i = 0; i < 4; ++i)
          streams.push_back(fetch_raw_stream(*connection));
        std::uint64_t total = 0;
        for (const auto s : co_await rt::join_all(std::move(streams)))
          total += s;
        co_return total;
      }(network, raw_addr),
      bytes);
  ctx.shutdown.cancel();

  const auto rate = [&](const Figure& f) { return static_cast<double>(bytes) / f.seconds / 1e6; };
  const double gib = static_cast<double>(bytes) / (1 << 30);
  std::printf(
      "peer serving %d chunks of 128 MiB, 4 in flight: %.1f MB/s, %.2f CPU s per GiB, %ld page faults "
      "(both sides)\n",
      chunks, rate(peer), peer.cpu / gib, peer.faults);
  std::printf(
      "raw transport, 4 streams:                  %.1f MB/s, %.2f CPU s per GiB, %ld page faults "
      "(both sides)\n",
      rate(raw), raw.cpu / gib, raw.faults);
  std::printf("ratio peer / raw: %.2f (target >= 0.90)\n", rate(peer) / rate(raw));
  std::filesystem::remove_all(dir);
  return 0;
}
