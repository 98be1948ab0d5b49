// vessiq-quic-bench: moves N bytes from a server to a client over 127.0.0.1 on one stream or several streams
// of one connection, and compares with Debian's ngtcp2 example programs (gtlsserver/gtlsclient).
//
//   vessiq-quic-bench local   [--bytes N] [--streams K]             both sides in this process
//   vessiq-quic-bench server  [--port P]                            serve until killed
//   vessiq-quic-bench client  --port P [--bytes N] [--streams K]    fetch and discard
//   vessiq-quic-bench compare [--bytes N] [--streams K] [--rounds R] our server and client as two processes,
//   then
//                                                                    gtlsserver and gtlsclient, interleaved
// Common: --identity DIR (cert.pem and key.pem; default: the identity folder beside the program, see
// scripts/make-identity.sh), --threads N (executor threads per side; default 0, one per processor the side
// may use, so one when pinned), --max-datagram N (cap the UDP payload, e.g. 1452 for an Ethernet-sized
// datagram; default: the link's MTU, 65,507 on loopback; `compare` gives both programs the same cap, 1452
// unless told). Prints MB/s (10^6 bytes per second), CPU seconds, peak RSS and page faults of each side;
// `local` and `client` also the datagram sizes of both sides at the end.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "quic/frame.hpp"
#include "quic/quic.hpp"
#include "rt/race.hpp"
#include "rt/runtime.hpp"

using namespace vessiq;
using namespace vessiq::quic;
using Clock = std::chrono::steady_clock;

namespace {

// The datagram cap `compare` gives both programs unless told: the largest the reference reaches.
constexpr std::size_t kCompareDatagram = 1452;

// One set of options for all modes. A mode reads only the fields it needs, so a port given to
// `local` has no effect.
struct Options {
  std::string mode;
  std::uint64_t bytes = 1ull << 30;
  unsigned streams = 1;
  unsigned rounds = 1;
  unsigned short port = 0;
  unsigned threads = 0;          // executor threads of each side; 0: one per processor it may use
  std::size_t max_datagram = 0;  // 0: the link's MTU decides
  std::filesystem::path identity = default_identity_dir();
};

// The 256 KiB block that both the server's answers and the blob for gtlsserver are cut from. It is
// built once, on first use, and only read afterwards, so streams on several threads can share it.
const std::string& pattern() {
  static const std::string p = [] {
    std::string s(256 * 1024, '\0');
    // The i >> 8 term shifts each run of 256 bytes by one: byte 0 is 0 and byte 256 is 1. With i *
    // 131 alone the block would repeat every 256 bytes.
    for (std::size_t i = 0; i < s.size(); ++i)
      s[i] = static_cast<char>(i * 131 + (i >> 8));
    return s;
  }();
  return p;
}

// ---- our server and client
// ---------------------------------------------------------------------------------

rt::Task<void> serve_stream(Stream stream) {
  // The request is one frame holding a byte count in decimal. The answer has no frames: raw bytes,
  // then the end of the stream, which is how fetch_stream knows that it has everything.
  FrameReader reader(std::move(stream.recv));
  auto request = co_await reader.next();
  if (!request || !*request)
    co_return;
  // Text that does not start with a number gives 0, and the stream is then finished without any
  // data.
  std::uint64_t left = std::strtoull(std::string((*request)->view()).c_str(), nullptr, 10);
  while (left > 0) {
    // The last block may be shorter: 600,000 bytes go out as 262,144, 262,144 and 75,712.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, pattern().size()));
    // Each write gets a string of its own, so copying from the pattern is part of the server's
    // measured CPU time. A failed write ends this stream's task only.
    if (!co_await stream.send.write(std::string(pattern().data(), n)))
      co_return;
    left -= n;
  }
  (void)co_await stream.send.finish();
}

// Gives each stream a task of its own, so that a slow stream does not hold up the next accept. The
// loop ends when the connection yields no more streams.
rt::Task<void> serve_connection(Connection connection) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto stream = co_await connection.accept_bi();
    if (!stream)
      co_return;
    rt::spawn(executor, serve_stream(std::move(*stream)));
  }
}

// Accepts connections until the server yields none. The shared pointer keeps the server alive for
// as long as this task runs, whether it is spawned (run_local) or blocked on (run_server).
rt::Task<void> serve(std::shared_ptr<Server> server) {
  for (;;) {
    auto connection = co_await server->accept();
    if (!connection)
      co_return;
    // On the connection's thread, as the peer serves its connections.
    const auto executor = connection->executor();
    // The executor is taken out beforehand because this call moves the connection away, and the
    // order in which a call's arguments are evaluated is not specified.
    rt::spawn(executor, serve_connection(std::move(*connection)));
  }
}

// Asks for a number of bytes on a new stream, closes the sending side and counts what arrives
// until the server finishes. The data itself is dropped. The connection is held by reference and
// must outlive the task.
rt::Task<Result<std::uint64_t>> fetch_stream(Connection& connection, std::uint64_t bytes) {
  VESSIQ_CO_TRY_ASSIGN(Stream stream, co_await connection.open_bi());
  FrameWriter writer(std::move(stream.send));
  VESSIQ_CO_TRY(co_await writer.send(std::to_string(bytes)));
  VESSIQ_CO_TRY(co_await writer.close());
  std::uint64_t got = 0;
  for (;;) {
    VESSIQ_CO_TRY_ASSIGN(auto block, co_await stream.recv.read());
    // An empty block means the end of the stream. The count is returned as it is; run_client and
    // run_local compare the total with what was asked for.
    if (!block)
      co_return got;
    got += block->size();
  }
}

// Applied to server and client settings alike, so that the cap holds in both directions. A cap of
// 0 leaves the value from the given settings.
Settings with_datagram(Settings settings, const Options& o) {
  settings.own_io_context = true;  // as a download's connections
  if (o.max_datagram > 0)
    settings.max_udp_payload = o.max_datagram;
  return settings;
}

struct Fetched {
  std::uint64_t bytes = 0;
  DatagramSizes datagrams;  // the client's, at the end
};

// Splits the bytes over the streams and runs them together. The first stream also takes the
// remainder: 10 bytes over 3 streams become 4, 3 and 3, so the sum is exactly the amount
// requested.
rt::Task<Result<Fetched>> fetch_streams(Connection& connection, std::uint64_t bytes, unsigned streams) {
  std::vector<rt::Task<Result<std::uint64_t>>> tasks;
  for (unsigned i = 0; i < streams; ++i)
    tasks.push_back(fetch_stream(connection, bytes / streams + (i == 0 ? bytes % streams : 0)));
  auto results = co_await rt::join_all(std::move(tasks));
  Fetched out;
  // The results are examined after the join, and one failed stream fails the whole fetch, so a
  // partial total is never reported as a success.
  for (auto& r : results) {
    VESSIQ_CO_TRY(r);
    out.bytes += *r;
  }
  out.datagrams = connection.datagram_sizes();
  co_return out;
}

// The connection lives in this coroutine's frame and fetch_streams only borrows it. Awaiting the
// spawned task here keeps that frame alive until the last stream is done.
rt::Task<Result<Fetched>> fetch(Identity identity, SocketAddr address, Settings settings, std::uint64_t bytes,
                                unsigned streams) {
  VESSIQ_CO_TRY_ASSIGN(Connection connection, co_await connect_peer(identity, address, settings));
  // The streams are read on the connection's thread, as a download reads its pieces.
  co_return co_await asio::co_spawn(connection.executor(), fetch_streams(connection, bytes, streams),
                                    asio::use_awaitable);
}

// The server's full packets are the largest the client received.
void print_datagrams(const DatagramSizes& sizes) {
  std::printf("datagrams: server sends up to %zu bytes, client %zu bytes\n", sizes.received, sizes.sent);
}

Result<Identity> identity_of(const Options& o) {
  auto identity = load_identity(o.identity);
  if (!identity)
    return fail(identity.error().context(
        "no identity (make one with scripts/make-identity.sh DIR, pass --identity DIR)"));
  return identity;
}

int failed(const Error& error) {
  std::fprintf(stderr, "%s\n", error.chain().c_str());
  return 1;
}

// Port 0 lets the system choose, so callers read the real port from local_address(). The server is
// returned in a shared pointer because the serve task and the caller both hold it.
Result<std::shared_ptr<Server>> bind_server(rt::Runtime& runtime, const Identity& identity, const Options& o,
                                            unsigned short port) {
  VESSIQ_TRY_ASSIGN(Server server, Server::bind(runtime.executor(), identity,
                                                SocketAddr(asio::ip::make_address_v4("127.0.0.1"), port),
                                                with_datagram(server_settings(), o)));
  return std::make_shared<Server>(std::move(server));
}

// User plus system time. For 1.7 s and 0.6 s this adds the whole seconds, 1 + 0, and then (700,000
// + 600,000) / 1e6, giving 2.3.
double cpu_seconds(const rusage& r) {
  return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// Minor faults, served without disk access, and major ones together.
long page_faults(const rusage& r) {
  return r.ru_minflt + r.ru_majflt;
}

int run_server(const Options& o) {
  auto identity = identity_of(o);
  if (!identity)
    return failed(identity.error());
  rt::Runtime runtime(o.threads);
  auto bound = bind_server(runtime, *identity, o, o.port);
  if (!bound)
    return failed(bound.error());
  auto shared = std::move(*bound);
  // The port must be the first thing on standard output, alone on its line: run_pair reads it from
  // a pipe to learn where to send the client.
  std::printf("%u\n", shared->local_address().port());
  // Standard output is fully buffered when it is a pipe. Without the flush the port would stay in
  // the buffer while serve runs, and run_pair would wait for it forever.
  std::fflush(stdout);
  runtime.block_on(serve(shared));
  return 0;
}

int run_client(const Options& o) {
  auto identity = identity_of(o);
  if (!identity)
    return failed(identity.error());
  rt::Runtime runtime(o.threads);
  // The clock starts before connecting, so the handshake counts towards the time and small
  // transfers show a lower rate.
  const auto started = Clock::now();
  auto got = runtime.block_on(fetch(*identity, SocketAddr(asio::ip::make_address_v4("127.0.0.1"), o.port),
                                    with_datagram(client_settings(), o), o.bytes, o.streams));
  const double secs = std::chrono::duration<double>(Clock::now() - started).count();
  if (!got)
    return failed(got.error());
  // A short transfer must end in a failing exit status, since that is all run_pair sees of the
  // client: its output goes to /dev/null.
  if (got->bytes != o.bytes)
    return failed(Error(fmt::format("received {} of {} bytes", got->bytes, o.bytes)));
  // The rate uses 10^6 while the default size is a power of two: 1,073,741,824 bytes in 0.5 s
  // print as 2147 MB/s.
  std::printf("%llu bytes in %.3f s: %.0f MB/s\n", static_cast<unsigned long long>(got->bytes), secs,
              got->bytes / secs / 1e6);
  print_datagrams(got->datagrams);
  return 0;
}

int run_local(const Options& o) {
  auto identity = identity_of(o);
  if (!identity)
    return failed(identity.error());
  rt::Runtime runtime(o.threads);
  auto bound = bind_server(runtime, *identity, o, 0);
  if (!bound)
    return failed(bound.error());
  auto shared = std::move(*bound);
  // The server runs as a task on the same runtime, and block_on below drives the client against
  // it.
  rt::spawn(runtime.executor(), serve(shared));
  // CPU time and page faults are taken as differences, which leaves out start-up and loading the
  // identity. Peak RSS is a high-water mark of the whole process and cannot be subtracted, so it
  // is printed as it stands.
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  const auto started = Clock::now();
  auto got = runtime.block_on(
      fetch(*identity, shared->local_address(), with_datagram(client_settings(), o), o.bytes, o.streams));
  const double secs = std::chrono::duration<double>(Clock::now() - started).count();
  getrusage(RUSAGE_SELF, &after);
  // Closed ahead of the checks below, so that the failure paths do it as well.
  shared->close();
  if (!got)
    return failed(got.error());
  if (got->bytes != o.bytes)
    return failed(Error(fmt::format("received {} of {} bytes", got->bytes, o.bytes)));
  // Linux reports ru_maxrss in KiB, hence the division by 1024 for MiB.
  std::printf("one process, %u stream(s): %.0f MB/s, CPU %.2f s, peak RSS %.1f MiB, page faults %ld\n",
              o.streams, got->bytes / secs / 1e6, cpu_seconds(after) - cpu_seconds(before),
              after.ru_maxrss / 1024.0, page_faults(after) - page_faults(before));
  print_datagrams(got->datagrams);
  return 0;
}

// ---- two-process comparison
// --------------------------------------------------------------------------------

struct Child {
  pid_t pid = -1;
  int out = -1;  // read end of its standard output
};

// Starts a program found through PATH. A negative cpu leaves it unpinned. With capture the caller
// gets the read end of its standard output and must close it; otherwise that output is discarded.
// Standard error is discarded in both cases.
Child spawn_child(const std::vector<std::string>& argv, int cpu, bool capture) {
  int pipefd[2] = {-1, -1};
  if (capture && ::pipe(pipefd) != 0)
    std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Affinity survives exec and is inherited by new threads, so pinning here binds the whole
    // program. It must happen before execvp, because the program does not pin itself.
    if (cpu >= 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(cpu, &set);
      ::sched_setaffinity(0, sizeof set, &set);
    }
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(capture ? pipefd[1] : devnull, 1);
    ::dup2(devnull, 2);
    // execvp wants an array of mutable char pointers ended by a null. The pointers refer to the
    // strings in argv, which stay in place until the process image is replaced.
    std::vector<char*> args;
    for (auto& a : argv)
      args.push_back(const_cast<char*>(a.c_str()));
    // execvp returns only when it fails, for instance because the program is not installed. The
    // child then leaves with 127 through _exit, which skips the exit handlers and buffers copied
    // from the parent.
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  // The parent has to drop its copy of the write end. Otherwise a server that dies before printing
  // its port would never produce end of file, and the read in run_pair would hang.
  if (capture)
    ::close(pipefd[1]);
  return {pid, capture ? pipefd[0] : -1};
}

struct Usage {
  double cpu = 0;
  double rss_mib = 0;
  long faults = 0;
  // The raw wait status, to be taken apart with WIFEXITED and WEXITSTATUS.
  int status = 0;
};

// Blocks until the child ends. wait4 gives the usage of this one child, where RUSAGE_CHILDREN
// would add up all the children reaped so far and mix the server with the client and earlier
// rounds.
Usage reap(pid_t pid) {
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  Usage u;
  u.cpu = cpu_seconds(ru);
  u.rss_mib = ru.ru_maxrss / 1024.0;
  u.faults = page_faults(ru);
  u.status = status;
  return u;
}

// Binds to port 0 to have the system pick a port, needed because gtlsserver takes its port on the
// command line. The socket closes on return, so that the server can bind the port itself.
unsigned short free_udp_port() {
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  return s.local_endpoint().port();
}

struct Run {
  double mbps = 0, secs = 0;
  Usage server, client;
  // Says how the client ended; the server is stopped by a signal, so its status is not considered.
  bool ok = false;
};

// Runs one server and one client and measures both. The client's arguments come from a function
// because our server's port is known only once it has printed it. With read_port the port argument
// is ignored and replaced by the printed one.
Run run_pair(const std::vector<std::string>& server_argv,
             const std::function<std::vector<std::string>(unsigned short)>& client_argv, unsigned short port,
             int server_cpu, int client_cpu, std::uint64_t bytes, bool read_port) {
  Run run;
  Child server = spawn_child(server_argv, server_cpu, read_port);
  if (read_port) {
    char buf[32] = {};
    // Waits until the server is bound and has printed its port. The buffer is zeroed and its last
    // byte is never filled, so atoi finds a terminated string.
    const ssize_t n = ::read(server.out, buf, sizeof buf - 1);
    ::close(server.out);
    // The server ended, or the read failed, before a port came. It is killed and reaped so that no
    // process is left behind, and the run is returned with ok false and a rate of 0.
    if (n <= 0) {
      ::kill(server.pid, SIGKILL);
      reap(server.pid);
      return run;
    }
    port = static_cast<unsigned short>(std::atoi(buf));
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // gtlsserver prints nothing when ready
  }
  // The time covers the client process from fork to exit, for both programs alike. Server start-up
  // is left out.
  const auto started = Clock::now();
  Child client = spawn_child(client_argv(port), client_cpu, false);
  run.client = reap(client.pid);
  run.secs = std::chrono::duration<double>(Clock::now() - started).count();
  ::kill(server.pid, SIGTERM);
  run.server = reap(server.pid);
  run.ok = WIFEXITED(run.client.status) && WEXITSTATUS(run.client.status) == 0;
  // Uses the size the caller expects, not a count of what arrived, so the rate means something
  // only when ok is true.
  run.mbps = bytes / run.secs / 1e6;
  return run;
}

int run_compare(const Options& o) {
  // Checked up front because the children's error output is discarded: without this, a missing
  // identity would show only as FAIL.
  if (!identity_of(o)) {
    std::fprintf(stderr, "no identity in %s (make one with scripts/make-identity.sh DIR)\n",
                 o.identity.c_str());
    return 1;
  }
  // The path of the running binary, so that the children are this same program however it was
  // started, even by a relative name.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string cert = (o.identity / "cert.pem").string(), key = (o.identity / "key.pem").string();
  const int ncpu = static_cast<int>(std::thread::hardware_concurrency());
  // Pinning uses CPUs 4 and 5, so it needs at least 6 processors. With fewer, -1 leaves placement
  // to the scheduler.
  const int server_cpu = ncpu >= 6 ? 4 : -1, client_cpu = ncpu >= 6 ? 5 : -1;

  // gtlsserver serves files from its document root; give it one file of the requested size, written out (a
  // sparse file costs it more to read than one in the page cache).
  const auto htdocs =
      std::filesystem::temp_directory_path() / ("vessiq-quic-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(htdocs);
  {
    std::ofstream f(htdocs / "blob", std::ios::binary);
    for (std::uint64_t left = o.bytes; left > 0;) {
      const auto n = static_cast<std::streamsize>(std::min<std::uint64_t>(left, pattern().size()));
      f.write(pattern().data(), n);
      left -= static_cast<std::uint64_t>(n);
    }
  }
  {
    // Read it once so that no round pays for bringing it into the page cache.
    std::ifstream f(htdocs / "blob", std::ios::binary);
    std::vector<char> buf(1 << 20);
    // The last read usually comes up short and sets the fail state, but gcount() is still above 0.
    // With 1.5 MiB the reads give 1 MiB, then 512 KiB, then 0, which ends the loop.
    while (f.read(buf.data(), static_cast<std::streamsize>(buf.size())) || f.gcount() > 0) {
    }
  }

  // Both programs send datagrams of the same size: the reference's path MTU discovery stops at 1452.
  const std::string datagram = std::to_string(o.max_datagram > 0 ? o.max_datagram : kCompareDatagram);
  const std::string bytes = std::to_string(o.bytes), streams = std::to_string(o.streams);
  const std::vector<std::string> common{
      "--identity", o.identity.string(), "--threads", std::to_string(o.threads), "--max-datagram", datagram};
  // Appended at the end because main takes the first argument as the mode and the rest as pairs of
  // flag and value, which `common` consists of.
  auto with_common = [&](std::vector<std::string> argv) {
    argv.insert(argv.end(), common.begin(), common.end());
    return argv;
  };
  std::vector<Run> ours, theirs;
  // Each round runs ours and then theirs, so that a slow change in the machine's load affects both
  // sets of results.
  for (unsigned round = 0; round < o.rounds; ++round) {
    ours.push_back(run_pair(
        with_common({self, "server"}),
        [&](unsigned short port) {
          return with_common(
              {self, "client", "--port", std::to_string(port), "--bytes", bytes, "--streams", streams});
        },
        0, server_cpu, client_cpu, o.bytes, true));
    const unsigned short port = free_udp_port();
    std::vector<std::string> uris;
    // Each address fetches the whole blob, whereas our client splits the size over its streams.
    // With 1,000,000 bytes and 4 streams ours moves 1,000,000 and theirs 4,000,000, which is why
    // the byte count passed below is multiplied.
    for (unsigned i = 0; i < o.streams; ++i)
      uris.push_back("https://127.0.0.1:" + std::to_string(port) + "/blob");
    theirs.push_back(run_pair(
        {"gtlsserver", "-q", "--max-udp-payload-size=" + datagram, "-d", htdocs.string(), "127.0.0.1",
         std::to_string(port), key, cert},
        [&](unsigned short port) {
          std::vector<std::string> argv{"gtlsclient",
                                        "-q",
                                        "--exit-on-all-streams-close",
                                        "--max-udp-payload-size=" + datagram,
                                        "127.0.0.1",
                                        std::to_string(port)};
          argv.insert(argv.end(), uris.begin(), uris.end());
          return argv;
        },
        port, server_cpu, client_cpu, o.bytes * o.streams, false));
  }
  std::filesystem::remove_all(htdocs);

  auto print = [](const char* name, const Run& r) {
    std::printf(
        "%-22s %s %8.0f MB/s %7.2f s | server CPU %6.2f s RSS %7.1f MiB faults %7ld | client CPU %6.2f s RSS "
        "%7.1f MiB faults %7ld\n",
        name, r.ok ? "ok  " : "FAIL", r.mbps, r.secs, r.server.cpu, r.server.rss_mib, r.server.faults,
        r.client.cpu, r.client.rss_mib, r.client.faults);
  };
  const std::string threads_text =
      o.threads > 0 ? fmt::format("{} executor thread(s)", o.threads) : "one executor thread per usable CPU";
  const std::string datagram_text = fmt::format("datagrams of at most {} bytes", datagram);
  std::printf("moving %s bytes per run over 127.0.0.1, %u stream(s), %s on each side, %s%s\n", bytes.c_str(),
              o.streams, threads_text.c_str(), datagram_text.c_str(),
              server_cpu >= 0 ? ", server on CPU 4, client on CPU 5" : "");
  for (unsigned i = 0; i < o.rounds; ++i) {
    print("vessiq-quic-bench", ours[i]);
    print("gtlsserver/gtlsclient", theirs[i]);
  }
  // Sorts a copy, taken by value. An even number of runs gives the upper of the two middle ones:
  // of 4, the third lowest. The list must not be empty, which main ensures by raising rounds to at
  // least 1.
  auto median = [](std::vector<Run> runs) {
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.mbps < b.mbps; });
    return runs[runs.size() / 2].mbps;
  };
  const double a = median(ours), b = median(theirs);
  std::printf("median throughput: ours %.0f MB/s, theirs %.0f MB/s, ratio %.2fx\n", a, b,
              b > 0 ? a / b : 0.0);
  double server_rss = 0, client_rss = 0;
  for (auto& r : ours) {
    server_rss = std::max(server_rss, r.server.rss_mib);
    client_rss = std::max(client_rss, r.client.rss_mib);
  }
  std::printf("our peak RSS over all rounds: server %.1f MiB, client %.1f MiB\n", server_rss, client_rss);
  // Only our own runs decide the exit status; a failed reference run shows as FAIL in its row.
  bool ok = true;
  for (auto& r : ours)
    ok = ok && r.ok;
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s local|server|client|compare [--bytes N] [--streams K] [--port P] [--rounds R] "
                 "[--identity DIR]\n",
                 argv[0]);
    return 2;
  }
  o.mode = argv[1];
  // Every option takes a value, so the arguments are read in pairs. Zero streams or rounds are
  // raised to 1, because the median needs at least one run and a fetch at least one stream.
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--bytes")
      o.bytes = std::strtoull(value.c_str(), nullptr, 10);
    else if (flag == "--streams")
      o.streams = std::max(1u, static_cast<unsigned>(std::atoi(value.c_str())));
    else if (flag == "--port")
      o.port = static_cast<unsigned short>(std::atoi(value.c_str()));
    else if (flag == "--rounds")
      o.rounds = std::max(1u, static_cast<unsigned>(std::atoi(value.c_str())));
    else if (flag == "--identity")
      o.identity = value;
    else if (flag == "--threads")
      o.threads = static_cast<unsigned>(std::atoi(value.c_str()));
    else if (flag == "--max-datagram")
      o.max_datagram = std::strtoull(value.c_str(), nullptr, 10);
    else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  // `compare` starts this program again in the modes `server` and `client`, so their options and
  // the server's first output line must stay in step with run_compare and run_pair.
  if (o.mode == "server")
    return run_server(o);
  if (o.mode == "client")
    return run_client(o);
  if (o.mode == "local")
    return run_local(o);
  if (o.mode == "compare")
    return run_compare(o);
  std::fprintf(stderr, "unknown mode %s\n", o.mode.c_str());
  return 2;
}
