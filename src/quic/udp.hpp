#pragma once

// UDP datagram I/O on a native socket: GRO on receive, GSO on send (one sendmsg for a burst of equal-sized
// datagrams), IP_PKTINFO for the local address of each datagram on a wildcard-bound socket. Asio only reports
// readiness; the data moves through these calls.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>

#include "util/error.hpp"

namespace vessiq::quic::detail {

/// The largest buffer one GRO receive or GSO send handles.
inline constexpr std::size_t kMaxBurstBytes = 65'535;

/// A non-blocking IPv4 UDP socket bound to `bind`, with GRO and IP_PKTINFO on and both buffers set to
/// `buffer_size` (forced above the system's limit where permitted).
Result<int> open_udp_socket(const sockaddr_in& bind, int buffer_size);

/// Lets sockets of this user bind the bound socket's port with SO_REUSEPORT from now on: sockets that set
/// nothing still find the port taken, and the kernel never picks it for a socket bound to port 0 that set
/// nothing. False when the option cannot be set.
bool share_port(int fd);

/// A socket like `open_udp_socket`'s, bound to `local` with SO_REUSEPORT beside a socket that shares that
/// port, and connected to `remote`: the kernel hands it the datagrams `remote` sends to `local` in place of
/// the socket bound to the wildcard address.
Result<int> open_connected_udp_socket(const sockaddr_in& local, const sockaddr* remote, socklen_t remote_len,
                                      int buffer_size);

/// The largest UDP payload the route to `to` carries unfragmented: its MTU less the IPv4 and UDP headers
/// (1,472 on Ethernet, 65,507 on loopback), kept within [1,200, `cap`]; 1,452 when the route cannot be read.
std::size_t link_payload_size(const sockaddr* to, socklen_t to_len, std::size_t cap);

struct Datagrams {
  std::size_t len = 0;      // bytes in the buffer
  std::size_t segment = 0;  // size of each datagram but the last (GRO); equals `len` for one datagram
  sockaddr_storage from{};
  socklen_t from_len = 0;
  in_addr local{};  // the address the datagrams were sent to
  bool has_local = false;
};

/// One receive: 0 on success, else the errno (EAGAIN when nothing is queued).
int receive(int fd, std::uint8_t* buf, std::size_t cap, Datagrams& out);

/// What one pass over a readable socket came to: it ran dry, it stopped at its bound with more perhaps
/// queued (the caller posts the next pass, so other work on its strand gets a turn), or its taker stopped it.
enum class Pass { dry, busy, stopped };

/// Receives at most 32 times from `fd` into `buf`, handing each receive to `take`, which answers false to
/// stop the pass. A failed receive (an ICMP error report and the like) is skipped: QUIC's timers deal with an
/// unreachable peer.
template <typename Take>
Pass receive_pass(int fd, std::span<std::uint8_t> buf, Take&& take) {
  for (int i = 0; i < 32; ++i) {
    Datagrams info;
    const int err = receive(fd, buf.data(), buf.size(), info);
    if (err == EAGAIN || err == EWOULDBLOCK)
      return Pass::dry;
    if (err == 0 && !take(info))
      return Pass::stopped;
  }
  return Pass::busy;
}

/// Sends `len` bytes as datagrams of `segment` bytes (the last may be shorter) to `to`, from `local` when it
/// is given. 0 on success, else the errno (EAGAIN when the socket buffer is full: nothing was sent).
int send_burst(int fd, const sockaddr* to, socklen_t to_len, const in_addr* local, const std::uint8_t* data,
               std::size_t len, std::size_t segment);

}  // namespace vessiq::quic::detail
