#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "quic/detail.hpp"
#include "quic/frame.hpp"
#include "quic/udp.hpp"
#include "rt/race.hpp"
#include "rt/time.hpp"
#include "support/loopback_udp.hpp"
#include "support/quic_test_support.hpp"
#include "support/wait.hpp"

namespace vessiq::quic::testing {
namespace {

using namespace std::chrono_literals;

// The idle time-out in the checks that move many bytes on many connections at once. On a loaded machine
// under a sanitizer a connection may hear nothing for longer than the usual 3 s (its process starved,
// datagrams dropped from a full receive queue, its probes backed off): a client's first packets lost that way
// five times in a row wait 31 s. Those checks are about what arrives.
constexpr auto kLoadedIdleTimeout = 60s;

std::string pattern(std::size_t n, unsigned seed) {
  std::string out(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// Sends `data` on a fresh stream, finishes, and collects everything the peer sends back.
rt::Task<Result<std::string>> exchange(Connection& connection, std::string data) {
  VESSIQ_CO_TRY_ASSIGN(Stream stream, co_await connection.open_bi());
  VESSIQ_CO_TRY(co_await stream.send.write(std::move(data)));
  VESSIQ_CO_TRY(co_await stream.send.finish());
  std::string back;
  for (;;) {
    VESSIQ_CO_TRY_ASSIGN(auto block, co_await stream.recv.read());
    if (!block)
      co_return back;
    back += *block;
  }
}

rt::Task<Result<std::string>> connect_and_exchange(Identity identity, SocketAddr address, std::string data,
                                                   Settings settings = client_settings()) {
  VESSIQ_CO_TRY_ASSIGN(Connection connection,
                       with_context(co_await connect_peer(identity, address, settings), "connecting"));
  co_return with_context(co_await exchange(connection, std::move(data)), "exchanging");
}

TEST_F(QuicTest, TlsTable) {
  const Identity other_localhost = make_identity(*dir_, "other", "localhost");
  const Identity not_localhost = [&] {
    Identity id = make_identity(*dir_, "otherhost", "otherhost");
    return id;
  }();
  struct Case {
    const char* name;
    Identity server_identity;
    std::string client_alpn;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"the shared certificate", *shared_, "h3", true},
      {"another self-signed localhost certificate", other_localhost, "h3", false},
      {"a certificate without the name localhost", not_localhost, "h3", false},
      {"a client offering another ALPN", *shared_, "foo", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server =
        Server::bind(runtime_.executor(), c.server_identity, SocketAddr(asio::ip::address_v4::any(), 0));
    ASSERT_TRUE(server) << server.error().chain();
    auto shared_server = std::make_shared<Server>(std::move(*server));
    rt::spawn(runtime_.executor(), echo_server(shared_server));
    Settings settings = client_settings();
    settings.alpn = c.client_alpn;
    auto result =
        run(connect_and_exchange(*shared_, loopback(shared_server->local_address()), "hello", settings));
    if (c.accepted) {
      ASSERT_TRUE(result) << result.error().chain();
      EXPECT_EQ(*result, "hello");
    } else {
      ASSERT_FALSE(result);
      // Refused during the handshake: a time-out would be Errc::timed_out.
      EXPECT_EQ(errc_of(result.error()), Errc::tls) << result.error().chain();
    }
    shared_server->close();
  }
}

TEST_F(QuicTest, ClientReadsServerTransportParameters) {
  const SocketAddr address = start_echo_server();
  auto params = run([](Identity identity, SocketAddr address) -> rt::Task<Result<PeerParams>> {
    VESSIQ_CO_TRY_ASSIGN(Connection connection, co_await connect_peer(identity, address));
    co_return connection.peer_params();
  }(*shared_, address));
  ASSERT_TRUE(params) << params.error().chain();
  // The server takes small requests on a few streams at once; the windows of its own streams stay large.
  EXPECT_EQ(params->initial_max_data, 2u << 20);
  EXPECT_EQ(params->initial_max_stream_data_bidi_local, 134'217'728u);
  EXPECT_EQ(params->initial_max_stream_data_bidi_remote, 256u << 10);
  EXPECT_EQ(params->initial_max_stream_data_uni, 256u << 10);
  EXPECT_EQ(params->initial_max_streams_bidi, 8u);
  EXPECT_EQ(params->max_idle_timeout, std::chrono::seconds(3));
  // The datagram limit is the link's: loopback's MTU of 65,536 less the IPv4 and UDP headers.
  EXPECT_EQ(params->max_udp_payload_size, 65'507u);
}

TEST(QuicLinkTest, PayloadSizeFollowsTheRoute) {
  const sockaddr_in to{AF_INET, htons(9), {htonl(INADDR_LOOPBACK)}, {}};
  const auto* addr = reinterpret_cast<const sockaddr*>(&to);
  EXPECT_EQ(detail::link_payload_size(addr, sizeof to, 65'527), 65'507u);
  EXPECT_EQ(detail::link_payload_size(addr, sizeof to, 1'452), 1'452u);
  EXPECT_EQ(detail::link_payload_size(addr, sizeof to, 100), 1'200u);  // QUIC's smallest datagram
}

namespace {

bool set_loopback(int mtu) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq req{};
  std::strcpy(req.ifr_name, "lo");
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  req.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  req.ifr_mtu = mtu;
  ok = ok && ::ioctl(fd, SIOCSIFMTU, &req) == 0;
  ::close(fd);
  return ok;
}

// In a network namespace of its own: a connection moves data in 65,507-byte datagrams, then loopback's MTU
// drops to 1,500. Exit code 0 when the next exchange fails without waiting for the idle time-out, 77 when no
// namespace can be made, else the step that went wrong.
int shrink_link_mid_connection(const Identity& identity) {
  if (::unshare(CLONE_NEWNET) != 0 || !set_loopback(65'536))
    return 77;
  rt::Runtime runtime(2);
  auto bound = Server::bind(runtime.executor(), identity, SocketAddr(asio::ip::address_v4::loopback(), 0));
  if (!bound)
    return 2;
  auto server = std::make_shared<Server>(std::move(*bound));
  rt::spawn(runtime.executor(), echo_server(server));
  const int code = runtime.block_on([](Identity identity, SocketAddr address) -> rt::Task<int> {
    auto connection = co_await connect_peer(identity, address);
    if (!connection || connection->peer_params().max_udp_payload_size != 65'507u)
      co_return 3;
    auto first = co_await exchange(*connection, pattern(1 << 20, 1));
    if (!first || *first != pattern(1 << 20, 1))
      co_return 4;
    if (!set_loopback(1'500))
      co_return 5;
    const auto start = std::chrono::steady_clock::now();
    auto second = co_await exchange(*connection, pattern(1 << 20, 2));
    const auto took = std::chrono::steady_clock::now() - start;
    if (second) {
      std::fprintf(stderr, "the exchange succeeded after the MTU fell\n");
      co_return 6;
    }
    std::fprintf(stderr, "%s after %lld ms\n", second.error().chain().c_str(),
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    // Ended by the failed send, not by the idle time-out that a stalled connection would meet.
    co_return errc_of(second.error()) == Errc::timed_out ? 7 : 0;
  }(identity, server->local_address()));
  server->close();
  return code;
}

}  // namespace

// A shrinking link ends the connection at once with a clear error instead of stalling until the idle
// time-out. The test forks before any thread exists, so it has no fixture runtime.
TEST(QuicLinkTest, ShrinkingBelowTheDatagramSizeEndsTheConnection) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root for a network namespace";
  vessiq::testing::TempDir dir;
  const Identity identity = make_identity(dir, "shared");
  const pid_t child = ::fork();
  if (child == 0)
    ::_exit(shrink_link_mid_connection(identity));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77)
    GTEST_SKIP() << "no network namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the child's line above";
}

// Each side keeps to the smaller of its link's limit and the one its peer announced, whether the datagrams
// then go out one by one (large) or in GSO bursts (small).
TEST_F(QuicTest, TransfersWhateverTheDatagramLimit) {
  const SocketAddr address = start_echo_server();
  for (std::size_t limit : {1'200u, 1'452u, 9'000u, 65'527u}) {
    Settings settings = client_settings();
    settings.max_udp_payload = limit;
    auto result = run(connect_and_exchange(*shared_, address, pattern(4 << 20, limit), settings));
    ASSERT_TRUE(result) << limit << ": " << result.error().chain();
    EXPECT_TRUE(*result == pattern(4 << 20, limit)) << limit;
  }
}

namespace {

// Whether a datagram holds a Handshake packet (a long header of type 2), first or after coalesced packets.
bool holds_handshake_packet(const char* data, std::size_t n) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(data);
  std::size_t off = 0;
  auto varint = [&](std::uint64_t& v) {
    if (off >= n)
      return false;
    const std::size_t len = std::size_t{1} << (p[off] >> 6);
    if (off + len > n)
      return false;
    v = p[off] & 0x3f;
    for (std::size_t i = 1; i < len; ++i)
      v = (v << 8) | p[off + i];
    off += len;
    return true;
  };
  while (off < n && (p[off] & 0x80) != 0) {
    const unsigned type = (p[off] >> 4) & 0x3;
    if (type == 2)
      return true;
    off += 5;  // the first byte and the version
    for (int cid = 0; cid < 2 && off < n; ++cid)
      off += 1 + p[off];
    std::uint64_t v = 0;
    if (type == 0 && !varint(v))  // an Initial's token
      return false;
    off += v;
    if (!varint(v))  // the length of the packet number and payload
      return false;
    off += v;
  }
  return false;
}

// Forwards datagrams between clients and a server on loopback and drops those above `limit` bytes, as a
// switch with a smaller MTU between two jumbo-frame hosts does, and with `client_handshake` false the
// client's that hold a Handshake packet; counts what it forwarded and dropped, and what its own receive queue
// had no room for.
class Hop {
 public:
  Hop(SocketAddr server, std::size_t limit, bool client_handshake = true)
      : server_(server), limit_(limit), client_handshake_(client_handshake) {
    // A queue as large as the peers' own (the system's default of about 200 KiB overflows while the echo
    // fills it from both sides), and a count of what it drops all the same.
    fd_ = vessiq::testing::bind_loopback_udp(4 << 20);
    const timeval tick{0, 20'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
    thread_ = std::thread([this] { forward(); });
  }
  ~Hop() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  Hop(const Hop&) = delete;
  Hop& operator=(const Hop&) = delete;

  SocketAddr address() const { return vessiq::testing::loopback_address(fd_); }
  // The largest datagram forwarded towards the server (0) or the client (1).
  std::size_t largest(int towards) const { return largest_[towards]; }
  std::size_t dropped() const { return dropped_; }
  std::size_t smallest_dropped() const { return smallest_dropped_; }
  std::size_t overflowed() const { return overflowed_; }
  // The datagram size that carried the most bytes towards the server (0) or the client (1): in a bulk
  // transfer, the size of the packets full of stream data.
  std::size_t bulk_size(int towards) const {
    std::lock_guard lock(mu_);
    const auto& bytes = bytes_[towards];
    auto most = std::max_element(bytes.begin(), bytes.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
    return most == bytes.end() ? 0 : most->first;
  }

 private:
  void forward() {
    std::vector<char> buf(65'536);
    SocketAddr client;
    while (!stop_) {
      SocketAddr from;
      iovec iov{buf.data(), buf.size()};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint32_t))];
      msghdr msg{};
      msg.msg_name = from.data();
      msg.msg_namelen = static_cast<socklen_t>(from.capacity());
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(fd_, &msg, 0);
      if (n < 0)
        continue;
      from.resize(msg.msg_namelen);
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
          std::uint32_t count = 0;
          std::memcpy(&count, CMSG_DATA(c), sizeof count);
          overflowed_ = count;  // the socket's total so far
        }
      }
      if (from != server_) {
        client = from;
        remember_client(buf.data(), static_cast<std::size_t>(n), from);
      }
      if (from != server_ && !client_handshake_ &&
          holds_handshake_packet(buf.data(), static_cast<std::size_t>(n)))
        continue;
      if (static_cast<std::size_t>(n) > limit_) {
        ++dropped_;
        smallest_dropped_ = std::min<std::size_t>(smallest_dropped_, static_cast<std::size_t>(n));
        continue;
      }
      const int towards = from == server_ ? 1 : 0;
      largest_[towards] = std::max<std::size_t>(largest_[towards], static_cast<std::size_t>(n));
      {
        std::lock_guard lock(mu_);
        bytes_[towards][static_cast<std::size_t>(n)] += static_cast<std::size_t>(n);
      }
      const SocketAddr& to =
          towards == 1 ? client_for(buf.data(), static_cast<std::size_t>(n), client) : server_;
      ::sendto(fd_, buf.data(), static_cast<std::size_t>(n), 0, to.data(), static_cast<socklen_t>(to.size()));
    }
  }

  // Several clients may share the hop: a client is known by the connection ID its long headers name as their
  // source, which the server's packets to it carry as their destination.
  void remember_client(const char* data, std::size_t n, const SocketAddr& from) {
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, reinterpret_cast<const std::uint8_t*>(data), n, detail::kCidLen) ==
            0 &&
        vc.version != 0)
      clients_[std::string(reinterpret_cast<const char*>(vc.scid), vc.scidlen)] = from;
  }
  const SocketAddr& client_for(const char* data, std::size_t n, const SocketAddr& last) const {
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, reinterpret_cast<const std::uint8_t*>(data), n, detail::kCidLen) ==
        0) {
      if (auto it = clients_.find(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
          it != clients_.end())
        return it->second;
    }
    return last;
  }

  const SocketAddr server_;
  const std::size_t limit_;
  const bool client_handshake_;
  std::map<std::string, SocketAddr> clients_;  // forwarding thread
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> largest_[2]{0, 0}, dropped_{0}, smallest_dropped_{SIZE_MAX}, overflowed_{0};
  mutable std::mutex mu_;
  std::map<std::size_t, std::uint64_t> bytes_[2];  // bytes forwarded by datagram size
  std::thread thread_;
};

}  // namespace

// Datagrams above the common 1,452 bytes go out only once a probe of their size was acknowledged on the
// connection, and handshake datagrams stay at 1,452: through a hop that drops what exceeds 1,500 bytes the
// connection works at the common size; without it the datagrams take the link's size.
TEST_F(QuicTest, LargeDatagramsOnlyAfterAnAcknowledgedProbe) {
  const SocketAddr address = start_echo_server();
  {
    Hop hop(address, 1'500);
    auto result = run(connect_and_exchange(*shared_, hop.address(), pattern(4 << 20, 3)));
    ASSERT_TRUE(result) << result.error().chain();
    EXPECT_TRUE(*result == pattern(4 << 20, 3));
    EXPECT_LE(hop.dropped(), 4u) << "only the probes of both sides may exceed the hop's limit";
    if (hop.dropped() > 0) {
      EXPECT_GT(hop.smallest_dropped(), 60'000u) << "a datagram above the common size that was no probe";
    }
  }
  // A probe lost in the hop's own queue is a loss on the link, after which a connection may keep the common
  // size for good: a connection that kept it is told apart from a fault only in a run where the hop lost
  // nothing.
  for (int attempt = 1;; ++attempt) {
    Hop hop(address, 65'536);
    auto result = run(connect_and_exchange(*shared_, hop.address(), pattern(4 << 20, 3)));
    ASSERT_TRUE(result) << result.error().chain();
    EXPECT_TRUE(*result == pattern(4 << 20, 3));
    EXPECT_EQ(hop.dropped(), 0u);
    const bool large = hop.largest(0) > 60'000 && hop.largest(1) > 60'000;
    if (!large && hop.overflowed() > 0) {
      if (attempt < 5)
        continue;
      GTEST_SKIP() << "the hop's queue overflowed in every run";
    }
    // Both ways: the request and its echo take the link's size after the probes.
    EXPECT_GT(hop.largest(0), 60'000u);
    EXPECT_GT(hop.largest(1), 60'000u);
    break;
  }
}

// Once the path was probed, packets full of stream data take about the largest size it carries, both ways: on
// a link of at most 1,452 bytes (an MTU of 1,480) ngtcp2's probes find it, and a hop that drops what a probe
// exceeds keeps the connection below the probe's size; on Ethernet (1,472) the common 1,452 stays.
TEST_F(QuicTest, BulkDatagramsTakeTheProbedSize) {
  struct Case {
    std::size_t link;   // each side's limit: its MTU less the IPv4 and UDP headers
    std::size_t hop;    // the largest datagram the path carries
    std::size_t least;  // the smallest size full packets may keep
  };
  for (const Case& c : {Case{1'472, 1'472, 1'452}, Case{1'452, 1'452, 1'400}, Case{1'452, 1'432, 1'400}}) {
    if (server_)
      server_->close();
    Settings server = server_settings(), client = client_settings();
    server.max_udp_payload = client.max_udp_payload = c.link;
    const SocketAddr address = start_echo_server(server);
    // A probe lost in the hop's own queue counts as the path refusing its size: a run whose hop lost
    // datagrams and kept the smaller size is tried again.
    for (int attempt = 1;; ++attempt) {
      Hop hop(address, c.hop);
      auto result = run(connect_and_exchange(*shared_, hop.address(), pattern(2 << 20, 5), client));
      ASSERT_TRUE(result) << c.link << "/" << c.hop << ": " << result.error().chain();
      EXPECT_TRUE(*result == pattern(2 << 20, 5));
      const bool large = hop.bulk_size(0) >= c.least && hop.bulk_size(1) >= c.least;
      if (!large && hop.overflowed() > 0 && attempt < 5)
        continue;
      EXPECT_GE(hop.bulk_size(0), c.least) << c.link << "/" << c.hop << " towards the server";
      EXPECT_GE(hop.bulk_size(1), c.least) << c.link << "/" << c.hop << " towards the client";
      EXPECT_LE(hop.dropped(), 6u) << "only the probes of both sides may exceed the hop's limit";
      break;
    }
  }
}

// Connections whose datagrams come from one address (clients behind one relay here, as behind one NAT
// binding) each get theirs: the socket a server's connection opens for its client's address receives the
// other connection's datagrams too, and hands them over. The first connection stays open while the second
// connects and both move data.
TEST_F(QuicTest, ConnectionsFromOneAddressEachGetTheirDatagrams) {
  // What arrives is the point, not how soon: a relay on a loaded machine may fall silent for a while.
  Settings server = server_settings();
  server.idle_timeout = kLoadedIdleTimeout;
  const SocketAddr address = start_echo_server(server);
  Hop hop(address, 65'536);
  auto result = run([](Identity identity, SocketAddr through) -> rt::Task<Result<void>> {
    Settings client = client_settings();
    client.idle_timeout = kLoadedIdleTimeout;
    auto echoes = [](Connection& connection, unsigned seed, const char* which) -> rt::Task<Result<void>> {
      VESSIQ_CO_TRY_ASSIGN(std::string back,
                           with_context(co_await exchange(connection, pattern(1 << 20, seed)), "{}", which));
      if (back != pattern(1 << 20, seed))
        co_return fail(make_error(Errc::io, fmt::format("{}: the echo came back changed", which)));
      co_return Result<void>{};
    };
    VESSIQ_CO_TRY_ASSIGN(Connection first,
                         with_context(co_await connect_peer(identity, through, client), "first"));
    VESSIQ_CO_TRY(co_await echoes(first, 6, "first"));
    VESSIQ_CO_TRY_ASSIGN(Connection second,
                         with_context(co_await connect_peer(identity, through, client), "second"));
    for (unsigned round = 0; round < 2; ++round) {
      VESSIQ_CO_TRY(co_await echoes(first, 7 + round, "first"));
      VESSIQ_CO_TRY(co_await echoes(second, 9 + round, "second"));
    }
    co_return Result<void>{};
  }(*shared_, hop.address()));
  ASSERT_TRUE(result) << result.error().chain();
}

// The client's side of the handshake is over once it has read the server's flight; when its handshake
// packets never reach the server, the server's handshake times out and the client is told so, instead of
// waiting on a connection the server has forgotten until its own idle time-out. The client proved its
// address with a Retry (as when many handshakes are under way): otherwise the server may not send it more
// than thrice what it received, which its first flight used up.
TEST_F(QuicTest, ServerHandshakeTimeOutReachesTheClient) {
  Settings server = server_settings();
  server.handshake_timeout = 1s;
  server.retry_above_pending = 0;
  const SocketAddr address = start_echo_server(server);
  Hop hop(address, 65'536, false);
  Settings client = client_settings();
  client.idle_timeout = 60s;
  auto result = run(connect_and_exchange(*shared_, hop.address(), "hello", client));
  ASSERT_FALSE(result);
  EXPECT_EQ(errc_of(result.error()), Errc::transport) << result.error().chain();
  EXPECT_NE(result.error().chain().find("handshake timed out"), std::string::npos) << result.error().chain();
}

TEST_F(QuicTest, ConnectToSilentSocketFailsAfterHandshakeLimit) {
  asio::ip::udp::socket silent(runtime_.executor(),
                               asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto started = std::chrono::steady_clock::now();
  auto result = run(connect_peer(*shared_, silent.local_endpoint()));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result);
  EXPECT_EQ(errc_of(result.error()), Errc::timed_out) << result.error().chain();
  // The 3 s limit of our settings, not ngtcp2's default of 10 s; the upper bound only catches that.
  EXPECT_GE(took, 2500ms);
  EXPECT_LE(took, 8s);
}

TEST_F(QuicTest, ServerClosesSilentClientAfterIdleTimeout) {
  auto server = Server::bind(runtime_.executor(), *shared_, SocketAddr(asio::ip::address_v4::any(), 0));
  ASSERT_TRUE(server);
  struct Closed {
    std::optional<Errc> errc;
    std::string text;
    Duration took;
  };
  auto outcome = run([](Server& server, Identity identity) -> rt::Task<Result<Closed>> {
    VESSIQ_CO_TRY_ASSIGN(Connection client,
                         co_await connect_peer(identity, loopback(server.local_address())));
    auto accepted = co_await server.accept();
    if (!accepted)
      co_return fail(Error("no connection accepted"));
    const auto started = std::chrono::steady_clock::now();
    Error reason = co_await accepted->closed();
    co_return Closed{errc_of(reason), reason.chain(), std::chrono::steady_clock::now() - started};
  }(*server, *shared_));
  ASSERT_TRUE(outcome) << outcome.error().chain();
  EXPECT_EQ(outcome->errc, Errc::timed_out) << outcome->text;
  // The 3 s idle limit of the server's settings; the upper bound only catches a limit that is not applied.
  EXPECT_GE(outcome->took, 2500ms);
  EXPECT_LE(outcome->took, 8s);
}

TEST_F(QuicTest, KeepAliveKeepsIdleConnectionUsable) {
  const SocketAddr address = start_echo_server();
  auto result = run([](Identity identity, SocketAddr address) -> rt::Task<Result<std::string>> {
    VESSIQ_CO_TRY_ASSIGN(Connection connection, co_await connect_peer(identity, address));
    VESSIQ_CO_TRY(connection.set_keep_alive(true));
    co_await rt::sleep(10s);
    co_return co_await exchange(connection, "still there");
  }(*shared_, address));
  ASSERT_TRUE(result) << result.error().chain();
  EXPECT_EQ(*result, "still there");
}

TEST_F(QuicTest, FiftyConcurrentConnectionsEchoOneMebibyte) {
  Settings settings = server_settings();
  settings.max_connections_per_ip = 64;  // every client is on 127.0.0.1
  settings.idle_timeout = kLoadedIdleTimeout;
  const SocketAddr address = start_echo_server(settings);
  auto results = run([](Identity identity, SocketAddr address) -> rt::Task<std::vector<Result<std::string>>> {
    Settings client = client_settings();
    client.idle_timeout = kLoadedIdleTimeout;  // also while the handshake's packets are lost and resent
    std::vector<rt::Task<Result<std::string>>> tasks;
    for (unsigned i = 0; i < 50; ++i)
      tasks.push_back(connect_and_exchange(identity, address, pattern(1 << 20, i), client));
    co_return co_await rt::join_all(std::move(tasks));
  }(*shared_, address));
  ASSERT_EQ(results.size(), 50u);
  for (unsigned i = 0; i < 50; ++i) {
    ASSERT_TRUE(results[i]) << i << ": " << results[i].error().chain();
    EXPECT_TRUE(*results[i] == pattern(1 << 20, i)) << i;
  }
}

using Payloads = std::shared_ptr<const std::vector<std::string>>;

Payloads payloads(unsigned count, std::size_t bytes) {
  auto out = std::make_shared<std::vector<std::string>>();
  for (unsigned i = 0; i < count; ++i)
    out->push_back(pattern(bytes + i, i));
  return out;
}

// Echoes each payload on a stream of its own, all at once, on a connection made here.
rt::Task<Result<void>> echo_on_many_streams(Identity identity, SocketAddr address, Payloads payloads) {
  VESSIQ_CO_TRY_ASSIGN(Connection connection, co_await connect_peer(identity, address));
  std::vector<rt::Task<Result<std::string>>> tasks;
  for (const auto& payload : *payloads)
    tasks.push_back(exchange(connection, payload));
  auto results = co_await rt::join_all(std::move(tasks));
  for (std::size_t i = 0; i < results.size(); ++i) {
    VESSIQ_CO_TRY(results[i]);
    if (*results[i] != (*payloads)[i])
      co_return fail(Error(fmt::format("stream {} echoed other bytes", i)));
  }
  co_return Result<void>{};
}

// A connection made inside a group of tasks (`join_all`, `race`) runs on its own, not on the group's strand:
// it keeps moving while the group's tasks wait on it.
TEST_F(QuicTest, HundredStreamsOnAConnectionMadeInsideAGroup) {
  Settings settings = server_settings();
  settings.idle_timeout = kLoadedIdleTimeout;
  const SocketAddr address = start_echo_server(settings);
  const Payloads data = payloads(100, 200'000);
  for (int round = 0; round < 20; ++round) {
    auto result = run([](Identity identity, SocketAddr address, Payloads data) -> rt::Task<Result<void>> {
      std::vector<rt::Task<Result<void>>> group;
      group.push_back(echo_on_many_streams(identity, address, data));
      auto done = co_await rt::timeout(60s, rt::join_all(std::move(group)));
      if (!done)
        co_return fail(Error("the connection stalled"));
      co_return std::move((*done)[0]);
    }(*shared_, address, data));
    ASSERT_TRUE(result) << "round " << round << ": " << result.error().chain();
  }
}

// Connects with keep-alive on, then holds its executor for longer than the server's idle time-out (a stand-in
// for the other work of the group it runs in), then exchanges.
rt::Task<Result<std::string>> connect_then_hold_the_executor(Identity identity, SocketAddr address,
                                                             Duration hold) {
  Settings settings = client_settings();
  settings.keep_alive_interval = 200ms;
  VESSIQ_CO_TRY_ASSIGN(Connection connection, co_await connect_peer(identity, address, settings));
  VESSIQ_CO_TRY(connection.set_keep_alive(true));
  std::this_thread::sleep_for(hold);
  co_return co_await exchange(connection, "still there");
}

// The connection keeps itself alive while the group that made it is busy: its packets and timers do not wait
// for the group's strand.
TEST_F(QuicTest, ConnectionMadeInsideAGroupRunsWhileTheGroupIsBusy) {
  Settings server = server_settings();
  server.idle_timeout = 1s;
  const SocketAddr address = start_echo_server(server);
  auto result = run([](Identity identity, SocketAddr address) -> rt::Task<Result<std::string>> {
    std::vector<rt::Task<Result<std::string>>> group;
    group.push_back(connect_then_hold_the_executor(identity, address, 2500ms));
    auto values = co_await rt::join_all(std::move(group));
    co_return std::move(values[0]);
  }(*shared_, address));
  ASSERT_TRUE(result) << result.error().chain();
  EXPECT_EQ(*result, "still there");
}

// A server's connection has a thread of its own: handlers posted to its executor never overlap, and they run
// on a thread of the runtime (which may hand work to its blocking pool).
TEST_F(QuicTest, ServerConnectionsRunOnAThreadOfTheirOwn) {
  const SocketAddr address = start_server(server_settings());
  auto client = run(connect_peer(*shared_, address));
  ASSERT_TRUE(client) << client.error().chain();
  auto accepted = run(server_->accept());
  ASSERT_TRUE(accepted && *accepted);
  const rt::Executor executor = accepted->executor();

  constexpr int kHandlers = 8;
  std::atomic<int> running{0}, most{0}, on_runtime{0};
  std::promise<void> all_done;
  std::atomic<int> left{kHandlers};
  for (int i = 0; i < kHandlers; ++i) {
    asio::post(executor, [&] {
      const int now = running.fetch_add(1) + 1;
      most.store(std::max(most.load(), now));
      on_runtime.fetch_add(rt::on_runtime_thread() ? 1 : 0);
      std::this_thread::sleep_for(20ms);
      running.fetch_sub(1);
      if (left.fetch_sub(1) == 1)
        all_done.set_value();
    });
  }
  all_done.get_future().wait();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(on_runtime.load(), kHandlers);
}

TEST_F(QuicTest, ConnectCloseCyclesLeaveDescriptorCountUnchanged) {
  const SocketAddr address = start_echo_server();
  // One warm-up exchange so that lazily opened descriptors (the reactor's) exist before counting.
  ASSERT_TRUE(run(connect_and_exchange(*shared_, address, "warm-up")));
  // The warm-up connection's socket closes asynchronously: count once the number holds still.
  const int before = settled_fd_count();
  for (int i = 0; i < 200; ++i) {
    auto result = run(connect_and_exchange(*shared_, address, "ping"));
    ASSERT_TRUE(result) << i << ": " << result.error().chain();
  }
  EXPECT_EQ(fd_count_back_to(before), before);
}

// Sleeps, then notes the sockets open at that moment.
rt::Task<std::set<std::string>> sockets_after(rt::Duration wait) {
  co_await rt::sleep(wait);
  co_return open_sockets();
}

TEST_F(QuicTest, AbandonedConnectReleasesItsSocket) {
  asio::ip::udp::socket silent(runtime_.executor(),
                               asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto before = open_sockets();
  // The connect waits for a handshake that never comes; the sleep wins and notes the sockets, the attempt's
  // among them. Other descriptors the process opens or closes meanwhile do not matter.
  auto during =
      run([](Identity identity, SocketAddr address) -> rt::Task<std::optional<std::set<std::string>>> {
        auto r = co_await rt::race(connect_peer(identity, address), sockets_after(200ms));
        if (r.index() != 1)
          co_return std::nullopt;
        co_return std::get<1>(std::move(r));
      }(*shared_, silent.local_endpoint()));
  ASSERT_TRUE(during) << "the connect to a silent socket ended first";
  std::set<std::string> attempt;
  std::ranges::set_difference(*during, before, std::inserter(attempt, attempt.end()));
  ASSERT_FALSE(attempt.empty()) << "the connect opened no socket";
  EXPECT_TRUE(vessiq::testing::wait_until([&] {
    const auto now = open_sockets();
    return std::ranges::none_of(attempt, [&](const std::string& s) { return now.contains(s); });
  })) << "the abandoned attempt's socket is still open";
}

TEST_F(QuicTest, DroppedSendHalfFinishesTheStream) {
  const SocketAddr address = start_echo_server();
  auto result = run([](Identity identity, SocketAddr address) -> rt::Task<Result<std::string>> {
    VESSIQ_CO_TRY_ASSIGN(Connection connection, co_await connect_peer(identity, address));
    VESSIQ_CO_TRY_ASSIGN(Stream stream, co_await connection.open_bi());
    VESSIQ_CO_TRY(co_await stream.send.write(std::string("dropped without finish")));
    { SendStream dropped = std::move(stream.send); }
    std::string back;
    for (;;) {
      VESSIQ_CO_TRY_ASSIGN(auto block, co_await stream.recv.read());
      if (!block)
        co_return back;
      back += *block;
    }
  }(*shared_, address));
  ASSERT_TRUE(result) << result.error().chain();
  EXPECT_EQ(*result, "dropped without finish");
}

// A writer that refills the buffers the stream gives back once their bytes were acknowledged: each comes
// back whole and the peer gets every write as it was made.
TEST_F(QuicTest, AcknowledgedWritesComeBackAsSpareBuffers) {
  static constexpr std::size_t kPiece = 256 << 10;
  static constexpr unsigned kPieces = 6;
  const SocketAddr address = start_echo_server();
  auto result = run([](Identity identity, SocketAddr address) -> rt::Task<Result<unsigned>> {
    VESSIQ_CO_TRY_ASSIGN(Connection connection, co_await connect_peer(identity, address));
    VESSIQ_CO_TRY_ASSIGN(Stream stream, co_await connection.open_bi());
    EXPECT_TRUE(stream.send.take_spare().empty());  // nothing written yet
    unsigned reused = 0;
    std::string back;
    for (unsigned i = 0; i < kPieces; ++i) {
      std::string piece = stream.send.take_spare();
      // The echo of the previous piece came back, so its acknowledgement is under way; a bound for failure.
      for (int wait = 0; i > 0 && piece.empty() && wait < 2000; ++wait) {
        co_await rt::sleep(5ms);
        piece = stream.send.take_spare();
      }
      if (!piece.empty()) {
        ++reused;
        EXPECT_EQ(piece.size(), kPiece);
      }
      const std::string next = pattern(kPiece, 40 + i);
      piece.assign(next);
      VESSIQ_CO_TRY(co_await stream.send.write(std::move(piece)));
      while (back.size() < (i + 1) * kPiece) {
        VESSIQ_CO_TRY_ASSIGN(auto block, co_await stream.recv.read());
        if (!block)
          co_return fail(Error("the echo ended early"));
        back += *block;
      }
      if (back.compare(i * kPiece, kPiece, next) != 0)
        co_return fail(Error(fmt::format("piece {} came back changed", i)));
    }
    VESSIQ_CO_TRY(co_await stream.send.finish());
    co_return reused;
  }(*shared_, address));
  ASSERT_TRUE(result) << result.error().chain();
  EXPECT_EQ(*result, kPieces - 1);
}

TEST_F(QuicTest, SeveralStreamsInFlightOnOneConnection) {
  const SocketAddr address = start_echo_server();
  auto results =
      run([](Identity identity, SocketAddr address) -> rt::Task<Result<std::vector<Result<std::string>>>> {
        VESSIQ_CO_TRY_ASSIGN(Connection connection, co_await connect_peer(identity, address));
        VESSIQ_CO_TRY(connection.set_keep_alive(true));
        std::vector<rt::Task<Result<std::string>>> tasks;
        for (unsigned i = 0; i < 4; ++i)
          tasks.push_back(exchange(connection, pattern(3 << 20, 100 + i)));
        co_return co_await rt::join_all(std::move(tasks));
      }(*shared_, address));
  ASSERT_TRUE(results) << results.error().chain();
  for (unsigned i = 0; i < 4; ++i) {
    ASSERT_TRUE((*results)[i]) << (*results)[i].error().chain();
    EXPECT_TRUE(*(*results)[i] == pattern(3 << 20, 100 + i));
  }
}

TEST_F(QuicTest, FramedRequestAndAnswerOverAStream) {
  const SocketAddr address = start_echo_server();
  auto result = run([](Identity identity, SocketAddr address) -> rt::Task<Result<std::string>> {
    VESSIQ_CO_TRY_ASSIGN(Connection connection, co_await connect_peer(identity, address));
    VESSIQ_CO_TRY_ASSIGN(Stream stream, co_await connection.open_bi());
    FrameWriter writer(std::move(stream.send));
    FrameReader reader(std::move(stream.recv));
    VESSIQ_CO_TRY(co_await writer.send("\"Ping\""));
    VESSIQ_CO_TRY(co_await writer.send(""));
    VESSIQ_CO_TRY(co_await writer.close());
    auto joined = co_await read_all_frames_joined(reader);
    if (joined.error)
      co_return fail(*joined.error);
    if (joined.frames != 2)
      co_return fail(Error("expected two frames"));
    co_return joined.bytes;
  }(*shared_, address));
  ASSERT_TRUE(result) << result.error().chain();
  EXPECT_EQ(*result, "\"Ping\"");
}

TEST_F(QuicTest, ErrorCategoriesAreToldApart) {
  auto server = Server::bind(runtime_.executor(), *shared_, SocketAddr(asio::ip::address_v4::any(), 0));
  ASSERT_TRUE(server);
  struct Seen {
    Errc reset, stopped, closed;
  };
  auto seen = run([](Server& server, Identity identity) -> rt::Task<Result<Seen>> {
    VESSIQ_CO_TRY_ASSIGN(Connection client,
                         co_await connect_peer(identity, loopback(server.local_address())));
    auto accepted = co_await server.accept();
    if (!accepted)
      co_return fail(Error("no connection"));
    Seen seen{};
    // Reset by the peer.
    VESSIQ_CO_TRY_ASSIGN(Stream a, co_await client.open_bi());
    VESSIQ_CO_TRY(co_await a.send.write(std::string("x")));
    VESSIQ_CO_TRY_ASSIGN(Stream a_srv, co_await accepted->accept_bi());
    a.send.reset(7);
    for (;;) {
      auto block = co_await a_srv.recv.read();
      if (!block) {
        seen.reset = *errc_of(block.error());
        break;
      }
      if (!*block)
        co_return fail(Error("clean end instead of reset"));
    }
    // Stopped by the peer.
    VESSIQ_CO_TRY_ASSIGN(Stream b, co_await client.open_bi());
    VESSIQ_CO_TRY(co_await b.send.write(std::string("y")));
    VESSIQ_CO_TRY_ASSIGN(Stream b_srv, co_await accepted->accept_bi());
    b_srv.recv.stop(9);
    for (int i = 0;; ++i) {
      auto written = co_await b.send.write(std::string(64 * 1024, 'z'));
      if (!written) {
        seen.stopped = *errc_of(written.error());
        break;
      }
      co_await rt::sleep(5ms);
      if (i > 400)
        co_return fail(Error("writes never failed"));
    }
    // Closed by the peer without error: the other side's waits end with application_closed.
    client.close(0);
    auto next = co_await accepted->accept_bi();
    if (next)
      co_return fail(Error("a stream after close"));
    seen.closed = *errc_of(next.error());
    co_return seen;
  }(*server, *shared_));
  ASSERT_TRUE(seen) << seen.error().chain();
  EXPECT_EQ(seen->reset, Errc::stream_reset);
  EXPECT_EQ(seen->stopped, Errc::stream_stopped);
  EXPECT_EQ(seen->closed, Errc::application_closed);
}

TEST_F(QuicTest, LostRaceTakesNoBlock) {
  const SocketAddr address = start_echo_server();
  auto result = run([](Identity identity, SocketAddr address) -> rt::Task<Result<std::string>> {
    VESSIQ_CO_TRY_ASSIGN(Connection connection, co_await connect_peer(identity, address));
    VESSIQ_CO_TRY_ASSIGN(Stream stream, co_await connection.open_bi());
    // Many reads that lose to a short sleep, interleaved with the echo arriving: nothing may go missing.
    const std::string data = pattern(256 * 1024, 5);
    VESSIQ_CO_TRY(co_await stream.send.write(data));
    VESSIQ_CO_TRY(co_await stream.send.finish());
    std::string back;
    for (;;) {
      auto r = co_await rt::race(stream.recv.read(), rt::sleep(std::chrono::microseconds(50)));
      if (r.index() == 1)
        continue;
      auto block = std::move(std::get<0>(r));
      VESSIQ_CO_TRY(block);
      if (!*block)
        break;
      back += **block;
    }
    if (back != data)
      co_return fail(Error("echo differs"));
    co_return std::string("ok");
  }(*shared_, address));
  ASSERT_TRUE(result) << result.error().chain();
}

// Credit held until after the end of each stream still goes back to the connection's window: ten streams of
// 60 KiB through a 128 KiB connection window.
TEST_F(QuicTest, CreditConsumedAfterTheStreamEndedReturnsToTheConnection) {
  const SocketAddr address = start_echo_server();
  auto result = run([](Identity identity, SocketAddr address) -> rt::Task<Result<void>> {
    Settings settings = client_settings();
    settings.max_stream_data_local = 64 * 1024;
    settings.max_data = 128 * 1024;
    VESSIQ_CO_TRY_ASSIGN(Connection connection, co_await connect_peer(identity, address, settings));
    for (int i = 0; i < 10; ++i) {
      VESSIQ_CO_TRY_ASSIGN(Stream stream, co_await connection.open_bi());
      stream.recv.hold_credit();
      VESSIQ_CO_TRY(co_await stream.send.write(pattern(60 * 1024, i)));
      VESSIQ_CO_TRY(co_await stream.send.finish());
      std::uint64_t held = 0;
      for (;;) {
        auto block = co_await rt::timeout(20s, stream.recv.read());
        if (!block)
          co_return fail(Error(fmt::format("stream {} stalled after {} bytes", i, held)));
        VESSIQ_CO_TRY(*block);
        if (!**block)
          break;
        held += (**block)->size();
      }
      stream.recv.consume(held);
    }
    co_return Result<void>{};
  }(*shared_, address));
  ASSERT_TRUE(result) << result.error().chain();
}

// Everything left on a stream until its end.
rt::Task<Result<std::string>> read_all(RecvStream& stream) {
  std::string got;
  for (;;) {
    VESSIQ_CO_TRY_ASSIGN(auto block, co_await stream.read());
    if (!block)
      co_return got;
    got += *block;
  }
}

// Bytes that arrived on a stream and were never read go back to the connection's window when the peer resets
// the stream: after four such resets filling most of a 128 KiB window, a fifth stream still brings 64 KiB.
TEST_F(QuicTest, ResetStreamsGiveTheirUnreadBytesBackToTheConnection) {
  auto server = Server::bind(runtime_.executor(), *shared_, SocketAddr(asio::ip::address_v4::any(), 0));
  ASSERT_TRUE(server);
  auto result = run([](Server& server, Identity identity) -> rt::Task<Result<void>> {
    constexpr std::size_t kUnread = 28 * 1024, kLast = 64 * 1024;
    Settings settings = client_settings();
    settings.max_data = 128 * 1024;
    VESSIQ_CO_TRY_ASSIGN(Connection client,
                         co_await connect_peer(identity, loopback(server.local_address()), settings));
    auto accepted = co_await server.accept();
    if (!accepted)
      co_return fail(Error("no connection"));
    std::vector<Stream> kept;  // a stream let go gives its unread bytes back itself
    for (int i = 0; i < 4; ++i) {
      VESSIQ_CO_TRY_ASSIGN(Stream unread, co_await client.open_bi());
      VESSIQ_CO_TRY(co_await unread.send.write(std::string("x")));
      VESSIQ_CO_TRY_ASSIGN(Stream unread_srv, co_await accepted->accept_bi());
      VESSIQ_CO_TRY(co_await unread_srv.send.write(pattern(kUnread, i)));
      // An answer on a second stream, sent after those bytes, so that they have arrived before the reset.
      VESSIQ_CO_TRY_ASSIGN(Stream sync, co_await client.open_bi());
      VESSIQ_CO_TRY(co_await sync.send.write(std::string("y")));
      VESSIQ_CO_TRY_ASSIGN(Stream sync_srv, co_await accepted->accept_bi());
      VESSIQ_CO_TRY(co_await sync_srv.send.write(std::string("ok")));
      VESSIQ_CO_TRY(co_await sync_srv.send.finish());
      VESSIQ_CO_TRY(co_await read_all(sync.recv));
      unread_srv.send.reset(5);
      kept.push_back(std::move(unread));
    }
    VESSIQ_CO_TRY_ASSIGN(Stream last, co_await client.open_bi());
    VESSIQ_CO_TRY(co_await last.send.write(std::string("z")));
    VESSIQ_CO_TRY_ASSIGN(Stream last_srv, co_await accepted->accept_bi());
    VESSIQ_CO_TRY(co_await last_srv.send.write(pattern(kLast, 9)));
    std::size_t got = 0;
    while (got < kLast) {
      auto block = co_await rt::timeout(20s, last.recv.read());
      if (!block)
        co_return fail(Error(fmt::format("the last stream stalled after {} bytes", got)));
      VESSIQ_CO_TRY(*block);
      if (!**block)
        co_return fail(Error("the last stream ended early"));
      got += (**block)->size();
    }
    co_return Result<void>{};
  }(*server, *shared_));
  ASSERT_TRUE(result) << result.error().chain();
}

// The server stops a stream and drops it while the client's bytes wait for flow-control credit: the client's
// finish fails instead of waiting for an acknowledgement that never comes.
TEST_F(QuicTest, StreamStoppedWhileBlockedFailsTheWriter) {
  Settings settings = server_settings();
  settings.max_stream_data_remote = 16;
  auto bound =
      Server::bind(runtime_.executor(), *shared_, SocketAddr(asio::ip::address_v4::any(), 0), settings);
  ASSERT_TRUE(bound) << bound.error().chain();
  server_ = std::make_shared<Server>(std::move(*bound));
  rt::spawn(runtime_.executor(), [](std::shared_ptr<Server> server) -> rt::Task<void> {
    auto connection = co_await server->accept();
    if (!connection)
      co_return;
    {
      auto stream = co_await connection->accept_bi();
      if (stream)
        stream->recv.stop(7);
    }  // the stream goes: its send half finishes
    (void)co_await connection->closed();
  }(server_));
  auto result = run([](Identity identity, SocketAddr address) -> rt::Task<Result<void>> {
    VESSIQ_CO_TRY_ASSIGN(Connection connection, co_await connect_peer(identity, address));
    VESSIQ_CO_TRY_ASSIGN(Stream stream, co_await connection.open_bi());
    VESSIQ_CO_TRY(co_await stream.send.write(std::string(100, 'r')));
    auto finished = co_await rt::timeout(20s, stream.send.finish());
    if (!finished)
      co_return fail(Error("finish still waits"));
    co_return std::move(*finished);
  }(*shared_, loopback(server_->local_address())));
  ASSERT_FALSE(result);
  EXPECT_EQ(errc_of(result.error()), Errc::stream_stopped) << result.error().chain();
}

TEST_F(QuicTest, HeldCreditHoldsTheSenderAtTheWindow) {
  const SocketAddr address = start_echo_server();
  constexpr std::size_t kWindow = 64 * 1024;
  auto result = run([](Identity identity, SocketAddr address) -> rt::Task<Result<std::string>> {
    Settings settings = client_settings();
    settings.max_stream_data_local = kWindow;
    VESSIQ_CO_TRY_ASSIGN(Connection connection, co_await connect_peer(identity, address, settings));
    VESSIQ_CO_TRY_ASSIGN(Stream stream, co_await connection.open_bi());
    stream.recv.hold_credit();
    const std::string data = pattern(1 << 20, 9);
    VESSIQ_CO_TRY(co_await stream.send.write(data));
    VESSIQ_CO_TRY(co_await stream.send.finish());
    std::string back;
    while (back.size() < kWindow) {
      VESSIQ_CO_TRY_ASSIGN(auto block, co_await stream.recv.read());
      if (!block)
        co_return fail(Error("the echo ended early"));
      back += *block;
    }
    // Nothing beyond the window may arrive while the credit is held.
    auto more = co_await rt::timeout(300ms, stream.recv.read());
    if (more || back.size() != kWindow)
      co_return fail(Error(fmt::format("{} bytes arrived with the credit held", back.size())));
    for (std::uint64_t credit = back.size();;) {
      stream.recv.consume(credit);
      VESSIQ_CO_TRY_ASSIGN(auto block, co_await stream.recv.read());
      if (!block)
        break;
      credit = block->size();
      back += *block;
    }
    if (back != data)
      co_return fail(Error("echo differs"));
    co_return std::string("ok");
  }(*shared_, address));
  ASSERT_TRUE(result) << result.error().chain();
}

// ---- what a client may cost a server ---------------------------------------------------------------------

// Answers every stream with `bytes` of a pattern once its first block arrived, in 64 KiB writes, counting the
// bytes the writes took.
rt::Task<void> flood_stream(Stream stream, std::size_t bytes,
                            std::shared_ptr<std::atomic<std::size_t>> taken) {
  if (!co_await stream.recv.read())
    co_return;
  const std::string data = pattern(bytes, 7);
  for (std::size_t off = 0; off < bytes; off += 64 << 10) {
    const std::size_t n = std::min<std::size_t>(64 << 10, bytes - off);
    if (!co_await stream.send.write(std::string_view(data).substr(off, n)))
      co_return;
    *taken += n;
  }
  (void)co_await stream.send.finish();
}

rt::Task<void> flood_server(std::shared_ptr<Server> server, std::size_t bytes,
                            std::shared_ptr<std::atomic<std::size_t>> taken) {
  const auto executor = co_await asio::this_coro::executor;
  auto connection = co_await server->accept();
  if (!connection)
    co_return;
  for (;;) {
    auto stream = co_await connection->accept_bi();
    if (!stream)
      co_return;
    rt::spawn(executor, flood_stream(std::move(*stream), bytes, taken));
  }
}

// A client that asks on several streams and reads none holds at most the connection's send buffer of the
// server, whatever each stream's own room. Answers beyond their stream's window fill half of that buffer at
// most, so a stream asked for later and read first still gets its answer; then every other one arrives
// whole (a reader that takes streams one at a time never waits for ever).
TEST_F(QuicTest, ConnectionSendBufferBoundsAllStreamsTogether) {
  constexpr std::size_t kAnswer = 4 << 20, kStreams = 4, kWindow = 64 << 10, kBuffer = 1 << 20;
  Settings settings = server_settings();
  settings.max_stream_send_buffer = kBuffer;
  settings.max_conn_send_buffer = kBuffer;
  auto server =
      Server::bind(runtime_.executor(), *shared_, SocketAddr(asio::ip::address_v4::any(), 0), settings);
  ASSERT_TRUE(server) << server.error().chain();
  server_ = std::make_shared<Server>(std::move(*server));
  auto taken = std::make_shared<std::atomic<std::size_t>>(0);
  rt::spawn(runtime_.executor(), flood_server(server_, kAnswer, taken));
  Settings client = client_settings();
  client.max_stream_data_local = kWindow;  // the client takes little before it reads
  std::size_t held = 0;
  auto result = run([](Identity identity, SocketAddr address, Settings client,
                       std::shared_ptr<std::atomic<std::size_t>> taken,
                       std::size_t& held) -> rt::Task<Result<void>> {
    VESSIQ_CO_TRY_ASSIGN(Connection connection, co_await connect_peer(identity, address, client));
    // It reads nothing for a while, which on a loaded machine may pass the server's idle time-out.
    VESSIQ_CO_TRY(connection.set_keep_alive(true));
    std::vector<Stream> streams;
    for (std::size_t i = 0; i + 1 < kStreams; ++i) {
      VESSIQ_CO_TRY_ASSIGN(Stream stream, co_await connection.open_bi());
      VESSIQ_CO_TRY(co_await stream.send.write(std::string("?")));
      streams.push_back(std::move(stream));
    }
    // Wait until the server's writers filled the windows and the buffer's half, then a little longer for
    // any that would overrun it.
    for (int i = 0; i < 4000 && *taken < (kStreams - 1) * kWindow + kBuffer / 2; ++i)
      co_await rt::sleep(5ms);
    co_await rt::sleep(300ms);
    held = *taken;
    VESSIQ_CO_TRY_ASSIGN(Stream last, co_await connection.open_bi());
    VESSIQ_CO_TRY(co_await last.send.write(std::string("?")));
    streams.insert(streams.begin(), std::move(last));
    for (auto& stream : streams) {
      // A bound for the failure only: the answer never comes when the other streams hold the buffer.
      auto got = co_await rt::timeout(60s, read_all(stream.recv));
      if (!got)
        co_return fail(Error(fmt::format("no end of stream {} within 60 s", stream.send.id())));
      VESSIQ_CO_TRY(*got);
      if (**got != pattern(kAnswer, 7))
        co_return fail(Error(fmt::format("stream {} got {} other bytes", stream.send.id(), (*got)->size())));
    }
    co_return Result<void>{};
  }(*shared_, loopback(server_->local_address()), client, taken, held));
  ASSERT_TRUE(result) << result.error().chain();
  EXPECT_GE(held, (kStreams - 1) * kWindow + kBuffer / 2);
  // The buffer, what the client's windows took (acknowledged, so freed), and one write per stream.
  EXPECT_LE(held, kBuffer + kStreams * kWindow + kStreams * (64 << 10)) << held;
}

// A reader whose peer goes quiet without an answer is woken when the idle time-out ends the connection: the
// time-out is armed while nothing is in flight.
TEST_F(QuicTest, ReaderIsWokenWhenItsConnectionTimesOut) {
  Settings settings = server_settings();
  settings.idle_timeout = 500ms;
  auto server =
      Server::bind(runtime_.executor(), *shared_, SocketAddr(asio::ip::address_v4::any(), 0), settings);
  ASSERT_TRUE(server) << server.error().chain();
  server_ = std::make_shared<Server>(std::move(*server));
  // Reads the request, then holds the stream unanswered until the connection ends.
  rt::spawn(runtime_.executor(), [](std::shared_ptr<Server> server) -> rt::Task<void> {
    auto connection = co_await server->accept();
    if (!connection)
      co_return;
    auto stream = co_await connection->accept_bi();
    if (stream)
      (void)co_await stream->recv.read();
    (void)co_await connection->closed();
  }(server_));
  auto result = run([](Identity identity, SocketAddr address) -> rt::Task<Result<void>> {
    VESSIQ_CO_TRY_ASSIGN(Connection connection, co_await connect_peer(identity, address));
    VESSIQ_CO_TRY_ASSIGN(Stream stream, co_await connection.open_bi());
    VESSIQ_CO_TRY(co_await stream.send.write(std::string("?")));
    // A bound for the failure only.
    auto read = co_await rt::timeout(60s, stream.recv.read());
    if (!read)
      co_return fail(Error("the read still waits 60 s later"));
    if (*read)
      co_return fail(Error("the read returned without an error"));
    co_return fail(std::move(*read).error());
  }(*shared_, loopback(server_->local_address())));
  ASSERT_FALSE(result);
  EXPECT_EQ(errc_of(result.error()), Errc::timed_out) << result.error().chain();
}

// The server stops while a client's Initial waits to be read by the connection it was admitted to (plain, or
// with a Retry token): the connection ends without a word, since it has no keys to protect one with.
TEST_F(QuicTest, ConnectionClosedBeforeItsFirstPacketWasRead) {
  for (const bool retry : {false, true}) {
    SCOPED_TRACE(retry ? "after a Retry" : "first Initial");
    auto server = std::make_shared<detail::ServerCore>(runtime_.executor(), server_settings());
    ASSERT_TRUE(server->open(*shared_, SocketAddr(asio::ip::make_address_v4("127.0.0.1"), 0)));
    // Not started: the test reads the server's socket itself.
    auto attempt_over = std::make_shared<std::atomic<bool>>(false);
    rt::spawn(
        runtime_.executor(),
        [](Identity identity, SocketAddr to, std::shared_ptr<std::atomic<bool>> over) -> rt::Task<void> {
          Settings client = client_settings();
          client.handshake_timeout = 1s;
          (void)co_await connect_peer(identity, to, client);
          *over = true;
        }(*shared_, server->local_, attempt_over));

    std::vector<std::uint8_t> packet(detail::kMaxBurstBytes);
    detail::Datagrams info;
    ngtcp2_pkt_hd hd{};
    // The client's next Initial; with `token`, the first that carries one (it may repeat its first
    // meanwhile).
    auto next_initial = [&](bool token) {
      for (int i = 0; i < 2000; ++i) {
        if (detail::receive(server->fd_, packet.data(), packet.size(), info) != 0) {
          std::this_thread::sleep_for(5ms);
          continue;
        }
        if (ngtcp2_accept(&hd, packet.data(), info.len) == 0 && (!token || hd.token.len > 0))
          return true;
      }
      return false;
    };
    ASSERT_TRUE(next_initial(false));
    const ngtcp2_cid original = hd.dcid;
    if (retry) {
      const std::array<std::uint8_t, 32> secret{};
      ngtcp2_cid retry_scid;
      retry_scid.datalen = detail::kCidLen;
      std::memset(retry_scid.data, 1, retry_scid.datalen);
      std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
      const auto token_len =
          ngtcp2_crypto_generate_retry_token(token.data(), secret.data(), secret.size(), hd.version,
                                             reinterpret_cast<const sockaddr*>(&info.from), info.from_len,
                                             &retry_scid, &hd.dcid, detail::now_ts());
      ASSERT_GT(token_len, 0);
      std::array<std::uint8_t, 256> out;
      const auto n = ngtcp2_crypto_write_retry(out.data(), out.size(), hd.version, &hd.scid, &retry_scid,
                                               &hd.dcid, token.data(), static_cast<std::size_t>(token_len));
      ASSERT_GT(n, 0);
      ASSERT_EQ(::sendto(server->fd_, out.data(), static_cast<std::size_t>(n), 0,
                         reinterpret_cast<const sockaddr*>(&info.from), info.from_len),
                n);
      ASSERT_TRUE(next_initial(true));
    }
    sockaddr_in local{};
    std::memcpy(&local, server->local_.data(), sizeof local);
    const ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local), sizeof local},
                           {reinterpret_cast<sockaddr*>(&info.from), info.from_len},
                           nullptr};
    ngtcp2_cid scid;
    scid.datalen = detail::kCidLen;
    std::memset(scid.data, 2, scid.datalen);
    auto conn = detail::ConnCore::make_server(server, hd, path, scid, retry ? &original : nullptr);
    ASSERT_TRUE(conn) << conn.error().chain();
    (*conn)->close(0, make_error(Errc::locally_closed, "server closed"));
    const auto closed = run([](std::shared_ptr<detail::ConnCore> conn) -> rt::Task<std::optional<Errc>> {
      co_return errc_of(co_await conn->closed());
    }(*conn));
    EXPECT_EQ(closed, Errc::locally_closed);
    server->close();
    // The client's attempt ends by its own handshake limit.
    EXPECT_TRUE(vessiq::testing::wait_until([&] { return attempt_over->load(); }));
  }
}

// A stream opened on `connection` that the server has seen (its echo came back), left open.
rt::Task<Result<Stream>> hold_stream(Connection& connection) {
  VESSIQ_CO_TRY_ASSIGN(Stream stream, co_await connection.open_bi());
  VESSIQ_CO_TRY(co_await stream.send.write(std::string("held")));
  VESSIQ_CO_TRY_ASSIGN(auto echoed, co_await stream.recv.read());
  if (!echoed)
    co_return fail(Error("the held stream ended"));
  co_return stream;
}

// Ends a held stream and reads it to its end.
rt::Task<Result<void>> release_stream(Stream stream) {
  VESSIQ_CO_TRY(co_await stream.send.finish());
  for (;;) {
    VESSIQ_CO_TRY_ASSIGN(auto block, co_await stream.recv.read());
    if (!block)
      co_return Result<void>{};
  }
}

// Why the server closed `connection` (called `name` in a failure), or a failure when it is still open after
// 20 s.
rt::Task<Result<std::string>> close_reason(Connection& connection, std::string_view name) {
  auto reason = co_await rt::timeout(20s, connection.closed());
  if (!reason)
    co_return fail(Error(fmt::format("the connection {} is still open", name)));
  co_return reason->chain();
}

// Echoes the streams of the next connection the server hands out. The server counts a connection as being
// made, never as unused, until its own side of the handshake is over, which may come well after the client's.
rt::Task<Result<void>> serve_next(std::shared_ptr<Server> server) {
  auto served = co_await rt::timeout(20s, server->accept());
  if (!served || !*served)
    co_return fail(Error("the server did not hand out the connection"));
  rt::spawn(co_await asio::this_coro::executor, echo_connection(std::move(**served)));
  co_return Result<void>{};
}

// Connects with keep-alive, and returns once the server has handed the connection out.
rt::Task<Result<Connection>> connect_served(const Identity& identity, const SocketAddr& address,
                                            const Settings& settings, std::shared_ptr<Server> server) {
  VESSIQ_CO_TRY_ASSIGN(Connection connection, co_await connect_peer(identity, address, settings));
  VESSIQ_CO_TRY(connection.set_keep_alive(true));
  VESSIQ_CO_TRY(co_await serve_next(std::move(server)));
  co_return connection;
}

// Beyond the limits of connections (from one remote IP, in total), a newcomer takes the place of the
// connection that has had no stream open for longest (from its own IP when that IP's limit is reached); while
// every one of them has a stream open, newcomers are dropped at their first packet.
TEST_F(QuicTest, ConnectionsBeyondTheLimitsReplaceTheLongestUnused) {
  struct Case {
    const char* name;
    std::size_t total, per_ip;
    bool bystander;  // an unused connection from another IP, older than all, that must stay
  };
  for (const Case& c : {Case{"per remote IP", 100, 2, true}, Case{"in total", 2, 100, false}}) {
    SCOPED_TRACE(c.name);
    Settings settings = server_settings();
    settings.max_connections = c.total;
    settings.max_connections_per_ip = c.per_ip;
    const SocketAddr address = start_server(settings);
    auto result = run([](Identity identity, SocketAddr address, std::shared_ptr<Server> server,
                         bool with_bystander) -> rt::Task<Result<void>> {
      // Kept alive, so that only the server's choice ends an unused connection, never its idle time-out on a
      // slow machine; keep-alive is no use of a connection.
      Settings client = client_settings();
      client.handshake_timeout = 1s;
      client.keep_alive_interval = 200ms;
      Connection bystander;
      if (with_bystander) {
        Settings other = client;
        other.bind_address = asio::ip::make_address_v4("127.0.0.2");
        VESSIQ_CO_TRY_ASSIGN(bystander, co_await connect_served(identity, address, other, server));
      }
      VESSIQ_CO_TRY_ASSIGN(Connection first, co_await connect_served(identity, address, client, server));
      VESSIQ_CO_TRY_ASSIGN(Connection second, co_await connect_served(identity, address, client, server));
      VESSIQ_CO_TRY(co_await exchange(first, "first"));  // `second` is now the longest unused
      VESSIQ_CO_TRY_ASSIGN(Connection third, co_await connect_served(identity, address, client, server));
      VESSIQ_CO_TRY_ASSIGN(const std::string why, co_await close_reason(second, "second"));
      if (why.find("replaced by a newer connection") == std::string::npos)
        co_return fail(Error(fmt::format("the unused connection ended otherwise: {}", why)));

      VESSIQ_CO_TRY_ASSIGN(Stream held_first, co_await hold_stream(first));
      VESSIQ_CO_TRY_ASSIGN(Stream held_third, co_await hold_stream(third));
      auto fourth = co_await connect_peer(identity, address, client);
      if (fourth)
        co_return fail(Error("a newcomer replaced a connection with a stream open"));
      if (errc_of(fourth.error()) != Errc::timed_out)
        co_return fail(fourth.error());

      // Once its stream ends, a connection may be replaced again.
      VESSIQ_CO_TRY(co_await release_stream(std::move(held_first)));
      for (int i = 0; i < 20; ++i) {
        auto again = co_await connect_peer(identity, address, client);
        if (!again)
          continue;
        VESSIQ_CO_TRY(co_await serve_next(server));
        VESSIQ_CO_TRY(co_await exchange(*again, "again"));
        VESSIQ_CO_TRY(co_await close_reason(first, "first"));
        if (with_bystander) {
          VESSIQ_CO_TRY(co_await exchange(bystander, "still there"));
        }
        co_return co_await release_stream(std::move(held_third));
      }
      co_return fail(Error("no room once a stream ended"));
    }(*shared_, address, server_, c.bystander));
    EXPECT_TRUE(result) << result.error().chain();
    server_->close();
  }
}

// A connection that has had no stream open for the server's time is closed, keep-alive or not; one with a
// stream open stays however quiet it is, and is closed in its turn once its stream has ended.
TEST_F(QuicTest, ServerClosesConnectionsWithoutAStream) {
  Settings settings = server_settings();
  settings.streamless_timeout = 1s;
  const SocketAddr address = start_echo_server(settings);
  auto result = run([](Identity identity, SocketAddr address) -> rt::Task<Result<void>> {
    Settings client = client_settings();
    client.keep_alive_interval = 200ms;
    const auto started = std::chrono::steady_clock::now();
    VESSIQ_CO_TRY_ASSIGN(Connection unused, co_await connect_peer(identity, address, client));
    VESSIQ_CO_TRY(unused.set_keep_alive(true));
    VESSIQ_CO_TRY_ASSIGN(Connection quiet, co_await connect_peer(identity, address, client));
    VESSIQ_CO_TRY(quiet.set_keep_alive(true));
    VESSIQ_CO_TRY_ASSIGN(Stream held, co_await hold_stream(quiet));
    VESSIQ_CO_TRY_ASSIGN(const std::string why, co_await close_reason(unused, "unused"));
    if (why.find("no stream for 1 s") == std::string::npos)
      co_return fail(Error(fmt::format("the unused connection ended otherwise: {}", why)));
    if (std::chrono::steady_clock::now() - started < 1s)
      co_return fail(Error("the unused connection was closed before its time"));

    co_await rt::sleep(1500ms);  // the quiet connection's stream is open past the time too
    const auto released = std::chrono::steady_clock::now();
    VESSIQ_CO_TRY(co_await release_stream(std::move(held)));
    VESSIQ_CO_TRY_ASSIGN(const std::string then, co_await close_reason(quiet, "quiet"));
    if (then.find("no stream for 1 s") == std::string::npos)
      co_return fail(Error(fmt::format("the quiet connection ended otherwise: {}", then)));
    if (std::chrono::steady_clock::now() - released < 1s)
      co_return fail(Error("the quiet connection was closed before its time"));
    co_return Result<void>{};
  }(*shared_, address));
  EXPECT_TRUE(result) << result.error().chain();
}

// Beyond a number of handshakes under way, clients first prove their address with a Retry token; with none
// allowed, every client goes through it and gets its answer.
TEST_F(QuicTest, ClientsProveTheirAddressWhenHandshakesArriveInBulk) {
  Settings settings = server_settings();
  settings.retry_above_pending = 0;
  const SocketAddr address = start_echo_server(settings);
  auto results = run([](Identity identity, SocketAddr address) -> rt::Task<std::vector<Result<std::string>>> {
    std::vector<rt::Task<Result<std::string>>> tasks;
    for (unsigned i = 0; i < 8; ++i)
      tasks.push_back(connect_and_exchange(identity, address, pattern(1000, i)));
    co_return co_await rt::join_all(std::move(tasks));
  }(*shared_, address));
  for (unsigned i = 0; i < results.size(); ++i) {
    ASSERT_TRUE(results[i]) << i << ": " << results[i].error().chain();
    EXPECT_EQ(*results[i], pattern(1000, i));
  }
}

}  // namespace
}  // namespace vessiq::quic::testing
