#pragma once

// UDP sockets on 127.0.0.1 for the relays that tests put between a client and a server.

#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/ip/udp.hpp>

namespace vessiq::testing {

/// A UDP socket bound to 127.0.0.1 with a port the system chooses (`flags` as for socket(2)), whose receive
/// queue holds `queue` bytes, beyond the system's limit where the process may.
inline int bind_loopback_udp(int queue, int flags = 0) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | flags, 0);
  const sockaddr_in any{AF_INET, 0, {htonl(INADDR_LOOPBACK)}, {}};
  ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &queue, sizeof queue) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &queue, sizeof queue);
  return fd;
}

/// The address of a socket made by `bind_loopback_udp`.
inline asio::ip::udp::endpoint loopback_address(int fd) {
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  return asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), ntohs(bound.sin_port));
}

}  // namespace vessiq::testing
