#include "quic/udp.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <string>

#include "support/loopback_udp.hpp"

namespace vessiq::quic::detail {
namespace {

sockaddr_in ipv4(std::uint32_t host_order_address, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(host_order_address);
  a.sin_port = htons(port);
  return a;
}

std::uint16_t port_of(int fd) {
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  return ntohs(bound.sin_port);
}

// The next datagram on `fd`, or "" when none comes within the bound.
std::string next_datagram(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 10'000) != 1)
    return "";
  char buf[64];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

// A server's wildcard socket that shares its port stays the port's owner for every socket that asks nothing
// (a second launcher gets "address in use", not half the datagrams), and a connected socket beside it takes
// exactly its peer's datagrams.
TEST(UdpTest, ASharedPortStaysTakenAndAConnectedSocketTakesItsPeersDatagrams) {
  auto listener = open_udp_socket(ipv4(INADDR_ANY, 0), 1 << 20);
  ASSERT_TRUE(listener) << listener.error().chain();
  ASSERT_TRUE(share_port(*listener));
  const std::uint16_t port = port_of(*listener);
  for (std::uint32_t address : {INADDR_ANY, INADDR_LOOPBACK}) {
    auto again = open_udp_socket(ipv4(address, port), 1 << 20);
    EXPECT_FALSE(again) << "a plain socket bound the shared port";
    if (again)
      ::close(*again);
  }

  const int peer = testing::bind_loopback_udp(1 << 16), other = testing::bind_loopback_udp(1 << 16);
  const sockaddr_in peer_address = ipv4(INADDR_LOOPBACK, port_of(peer));
  auto connected =
      open_connected_udp_socket(ipv4(INADDR_LOOPBACK, port), reinterpret_cast<const sockaddr*>(&peer_address),
                                sizeof peer_address, 1 << 20);
  ASSERT_TRUE(connected) << connected.error().chain();
  const sockaddr_in server = ipv4(INADDR_LOOPBACK, port);
  for (int fd : {peer, other})
    ::sendto(fd, fd == peer ? "peer" : "other", fd == peer ? 4 : 5, 0,
             reinterpret_cast<const sockaddr*>(&server), sizeof server);
  EXPECT_EQ(next_datagram(*connected), "peer");
  EXPECT_EQ(next_datagram(*listener), "other");
  for (int fd : {*listener, *connected, peer, other})
    ::close(fd);
}

}  // namespace
}  // namespace vessiq::quic::detail
