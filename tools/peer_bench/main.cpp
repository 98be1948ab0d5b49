// peer_bench: a peer serving a file as chunks of 128 MiB, 4 requests in flight on one connection, beside the
// raw transport moving the same chunks the same way: 4 streams of one connection at a time, each served by
// reading the file (pread) into a buffer the stream gave back, in pieces of 1 MiB. Both run in one process
// over loopback, once each to warm up, then in alternated rounds.
//
//   peer_bench [--identity DIR] [--mib N] [--rounds R]
//
// Prints, for each side, the median MB/s and CPU seconds per GiB (both ends of the transfer, the process's
// time) with min and max over the rounds, and the ratio of the medians (target: peer >= 0.9 x raw).

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "peer/context.hpp"
#include "peer/net/network.hpp"
#include "peer/server/server.hpp"
#include "platform/fs.hpp"
#include "quic/frame.hpp"
#include "quic/tls.hpp"
#include "rt/race.hpp"
#include "rt/time.hpp"
#include "rt/tracker.hpp"

namespace {

using namespace vessiq;
using namespace vessiq::peer;
constexpr std::uint64_t kChunk = 128ull << 20;
constexpr std::size_t kPiece = 1 << 20;
constexpr int kInFlight = 4;

struct Figure {
  double seconds = 0;
  double cpu = 0;
};

// The process's CPU seconds so far.
double cpu_so_far() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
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

// One chunk: its request (a peer's request, or the raw side's offset as text), then its bytes.
rt::Task<std::uint64_t> fetch_chunk(quic::Connection& connection, std::string request) {
  auto stream = co_await connection.open_bi();
  if (!stream)
    co_return 0;
  (void)co_await stream->send.write(quic::encode_frame(request).value());
  (void)co_await stream->send.finish();
  co_return co_await drain(std::move(stream->recv));
}

std::string peer_request(std::uint64_t offset) {
  const proto::Request request = proto::Request::GetGameFileChunk{"bench", "bench/data.ovk", offset, kChunk};
  return std::string(request.encode().view());
}

// Fetches `chunks` chunks, `kInFlight` at a time, on one connection.
rt::Task<std::uint64_t> fetch_all(net::SharedNetwork network, proto::SocketAddr addr, int chunks, bool raw) {
  auto connection = co_await net::connect(*network, addr);
  if (!connection)
    co_return 0;
  std::uint64_t total = 0;
  for (int first = 0; first < chunks; first += kInFlight) {
    std::vector<rt::Task<std::uint64_t>> batch;
    for (int i = first; i < std::min(chunks, first + kInFlight); ++i) {
      const auto offset = static_cast<std::uint64_t>(i) * kChunk;
      batch.push_back(fetch_chunk(*connection, raw ? std::to_string(offset) : peer_request(offset)));
    }
    for (const auto n : co_await rt::join_all(std::move(batch)))
      total += n;
  }
  co_return total;
}

// The raw side of one chunk: the file's bytes from the requested offset, read into a reused buffer and handed
// to the stream without a copy.
rt::Task<void> serve_raw_stream(quic::Stream stream, std::shared_ptr<const platform::File> file) {
  quic::FrameReader reader(std::move(stream.recv));
  auto request = co_await reader.next();
  if (!request || !*request)
    co_return;
  std::uint64_t offset = std::stoull(std::string((*request)->view()));
  for (std::uint64_t left = kChunk; left > 0;) {
    std::string piece = stream.send.take_spare();
    piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(left, kPiece)));
    const auto n = file->read_at(offset, std::as_writable_bytes(std::span(piece.data(), piece.size())));
    if (!n || *n == 0)
      break;
    piece.resize(*n);
    if (!co_await stream.send.write(std::move(piece)))
      co_return;
    offset += *n;
    left -= *n;
  }
  (void)co_await stream.send.finish();
}

rt::Task<void> serve_raw_connection(quic::Connection connection, std::shared_ptr<const platform::File> file) {
  const auto executor = co_await asio::this_coro::executor;
  rt::TaskTracker tracker;
  for (;;) {
    auto stream = co_await connection.accept_bi();
    if (!stream)
      break;
    tracker.spawn(executor, serve_raw_stream(std::move(*stream), file));
  }
  tracker.close();
  co_await tracker.wait();
}

rt::Task<void> serve_raw(std::shared_ptr<quic::Server> server, std::shared_ptr<const platform::File> file) {
  for (;;) {
    auto connection = co_await server->accept();
    if (!connection)
      co_return;
    // On the connection's thread, as the peer serves its connections.
    const auto executor = connection->executor();
    rt::spawn(executor, serve_raw_connection(std::move(*connection), file));
  }
}

Figure measure(rt::Runtime& runtime, rt::Task<std::uint64_t> task, std::uint64_t expected) {
  const double cpu_before = cpu_so_far();
  const auto start = rt::Clock::now();
  const auto got = runtime.block_on(std::move(task));
  const Figure figure{std::chrono::duration<double>(rt::Clock::now() - start).count(),
                      cpu_so_far() - cpu_before};
  if (got != expected)
    std::cerr << "peer_bench: received " << got << " bytes of " << expected << "\n";
  return figure;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// "median (min-max)" of the values.
std::string spread(const std::vector<double>& values, const char* format) {
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  char text[128];
  std::snprintf(text, sizeof text, format, median(values), *low, *high);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path identity_dir = quic::default_identity_dir();
  std::uint64_t mib = 1024;
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--identity")
      identity_dir = argv[i + 1];
    if (arg == "--mib")
      mib = std::stoull(argv[i + 1]);
    if (arg == "--rounds")
      rounds = std::max(1, std::stoi(argv[i + 1]));
  }
  auto identity = quic::load_identity(identity_dir);
  if (!identity) {
    std::cerr << "peer_bench: " << identity.error().chain() << "\n";
    return 1;
  }
  const int chunks = static_cast<int>((mib + 127) / 128);
  const std::uint64_t bytes = static_cast<std::uint64_t>(chunks) * kChunk;
  const auto dir = std::filesystem::temp_directory_path() / "vessiq-peer-bench";
  std::filesystem::create_directories(dir / "games/bench");
  {
    std::ofstream(dir / "games/bench/version.ini") << "20240101";
    std::ofstream data(dir / "games/bench/data.ovk", std::ios::binary);
    const std::string block(1 << 20, 'b');
    for (std::uint64_t i = 0; i < bytes >> 20; ++i)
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

  // The raw transport, reading the same file.
  auto file = platform::File::open_read(dir / "games/bench/data.ovk");
  auto raw_server = quic::Server::bind(runtime.executor(), *identity,
                                       quic::SocketAddr(asio::ip::make_address("127.0.0.1"), 0));
  if (!file || !raw_server) {
    std::cerr << "peer_bench: " << (file ? raw_server.error() : file.error()).chain() << "\n";
    return 1;
  }
  auto shared_server = std::make_shared<quic::Server>(std::move(*raw_server));
  rt::spawn(runtime.executor(),
            serve_raw(shared_server, std::make_shared<const platform::File>(std::move(*file))));
  const auto raw_addr = net::from_endpoint(shared_server->local_address());

  const auto run = [&](bool raw) {
    return measure(runtime, fetch_all(network, raw ? raw_addr : *peer_addr, chunks, raw), bytes);
  };
  run(false);  // warm-up of both sides: threads, allocator, page cache
  run(true);
  std::vector<double> rate[2], cpu[2];
  const double gib = static_cast<double>(bytes) / (1 << 30);
  for (int round = 0; round < rounds; ++round) {
    for (int k = 0; k < 2; ++k) {
      const bool raw = (round + k) % 2 == 1;  // alternate which side goes first
      const Figure f = run(raw);
      rate[raw].push_back(static_cast<double>(bytes) / f.seconds / 1e6);
      cpu[raw].push_back(f.cpu / gib);
    }
  }
  ctx.shutdown.cancel();
  shared_server->close();

  std::printf("%d chunks of 128 MiB, %d in flight, %d rounds after a warm-up; median (min-max)\n", chunks,
              kInFlight, rounds);
  const char* names[2] = {"peer serving         ", "raw transport + pread"};
  for (int raw = 0; raw < 2; ++raw) {
    std::printf("%s %s MB/s, %s CPU s per GiB (both sides)\n", names[raw],
                spread(rate[raw], "%.1f (%.1f-%.1f)").c_str(), spread(cpu[raw], "%.2f (%.2f-%.2f)").c_str());
  }
  std::printf("ratio peer / raw: %.2f MB/s (target >= 0.90), %.2f CPU per GiB\n",
              median(rate[0]) / median(rate[1]), median(cpu[0]) / median(cpu[1]));
  std::filesystem::remove_all(dir);
  return 0;
}
