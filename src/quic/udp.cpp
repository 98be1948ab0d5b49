/*
 * Opens non-blocking IPv4 UDP sockets and moves datagrams through them in bursts. Both ways of
 * opening take their options from make_udp_socket before they bind; a socket passes to the caller
 * on success and is closed here on failure. Receiving turns one recvmsg and its control messages
 * into a Datagrams record. Sending gives the kernel a whole buffer with a segment size or, once
 * gso_works has turned false, one datagram per call.
 */
#include "quic/udp.hpp"

#include <fcntl.h>
#include <netinet/udp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
// These fallbacks only supply names that older system headers lack; whether the kernel knows the
// options shows at run time.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace vessiq::quic::detail {

namespace {

// GSO is probed once per process: a kernel without it fails the first send with EIO/EINVAL.
std::atomic<bool> gso_works{true};

// A non-blocking UDP socket with the options every one of ours takes; SO_REUSEPORT before it is bound when
// `shared`.
Result<int> make_udp_socket(int buffer_size, bool shared) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return fail(Error::from_errno(errno).context("failed to create UDP socket"));
  const int one = 1;
  for (int opt : {SO_RCVBUF, SO_SNDBUF}) {
    // The FORCE variants pass the system's buffer limit but need a privilege; without it the plain
    // option is tried, which the kernel caps at that limit.
    const int force = opt == SO_RCVBUF ? SO_RCVBUFFORCE : SO_SNDBUFFORCE;
    if (::setsockopt(fd, SOL_SOCKET, force, &buffer_size, sizeof buffer_size) != 0)
      ::setsockopt(fd, SOL_SOCKET, opt, &buffer_size, sizeof buffer_size);
  }
  ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &one, sizeof one);
  // Path MTU discovery is ngtcp2's business; the kernel must not fragment.
  const int pmtu = IP_PMTUDISC_DO;
  ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu);
  // The option has to be set before the caller binds, or the bind fails on a port that is already
  // in use.
  if (shared && !share_port(fd)) {
    // close may overwrite errno, so the cause is saved first.
    const int err = errno;
    ::close(fd);
    return fail(Error::from_errno(err).context("failed to share the UDP port"));
  }
  return fd;
}

}  // namespace

Result<int> open_udp_socket(const sockaddr_in& bind, int buffer_size) {
  VESSIQ_TRY_ASSIGN(const int fd, make_udp_socket(buffer_size, false));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&bind), sizeof bind) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(Error::from_errno(err).context("failed to bind UDP socket"));
  }
  return fd;
}

bool share_port(int fd) {
  const int one = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) == 0;
}

Result<int> open_connected_udp_socket(const sockaddr_in& local, const sockaddr* remote, socklen_t remote_len,
                                      int buffer_size) {
  VESSIQ_TRY_ASSIGN(const int fd, make_udp_socket(buffer_size, true));
  // Binding first fixes the local address and port; connect alone would let the kernel choose
  // them.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, remote, remote_len) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(Error::from_errno(err).context("failed to open a connected UDP socket"));
  }
  return fd;
}

std::size_t link_payload_size(const sockaddr* to, socklen_t to_len, std::size_t cap) {
  // An IPv4 datagram holds at most 65,535 bytes, headers included.
  constexpr std::size_t kMin = 1'200, kFallback = 1'452, kHeaders = 20 + 8, kMaxPayload = 65'535 - kHeaders;
  // Stays in force when the socket, the connect or the MTU query fails, or when the MTU leaves no
  // room beyond the headers.
  std::size_t link = kFallback;
  if (const int fd = ::socket(to->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0); fd >= 0) {
    int mtu = 0;
    socklen_t len = sizeof mtu;
    // Connecting a UDP socket only picks the route; nothing is sent.
    if (::connect(fd, to, to_len) == 0 && ::getsockopt(fd, IPPROTO_IP, IP_MTU, &mtu, &len) == 0 &&
        mtu > static_cast<int>(kHeaders))
      link = std::min(static_cast<std::size_t>(mtu) - kHeaders, kMaxPayload);
    ::close(fd);
  }
  // An MTU of 1,500 gives 1,472; with a cap of 1,400 the result is 1,400. The inner max keeps the
  // upper bound from falling below the lower one, which std::clamp requires, so a cap under 1,200
  // still yields 1,200.
  return std::clamp(link, kMin, std::max(kMin, cap));
}

int receive(int fd, std::uint8_t* buf, std::size_t cap, Datagrams& out) {
  iovec iov{buf, cap};
  // Room for both control messages that the socket options can produce: the GRO segment size and
  // the destination address.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(in_pktinfo))];
  msghdr msg{};
  msg.msg_name = &out.from;
  msg.msg_namelen = sizeof out.from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(fd, &msg, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0)
    return errno;
  out.len = static_cast<std::size_t>(n);
  // One datagram is assumed until a GRO message says otherwise. With len 3,000 and a segment of
  // 1,200, the buffer holds datagrams of 1,200, 1,200 and 600 bytes.
  out.segment = out.len;
  out.from_len = msg.msg_namelen;
  out.has_local = false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
      int segment = 0;
      // Copied out with memcpy because CMSG_DATA is not guaranteed to be aligned for the type.
      std::memcpy(&segment, CMSG_DATA(c), sizeof segment);
      if (segment > 0)
        out.segment = static_cast<std::size_t>(segment);
    } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      out.local = info.ipi_addr;
      out.has_local = true;
    }
  }
  return 0;
}

namespace {

// Makes one sendmsg call. A segment smaller than len asks the kernel to split the buffer; passing
// a segment of at least len sends it as a single datagram.
int send_one(int fd, const sockaddr* to, socklen_t to_len, const in_addr* local, const std::uint8_t* data,
             std::size_t len, std::size_t segment) {
  iovec iov{const_cast<std::uint8_t*>(data), len};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t)) + CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to);
  msg.msg_namelen = to_len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  std::size_t control_len = 0;
  cmsghdr* c = reinterpret_cast<cmsghdr*>(control);
  if (segment < len) {
    c->cmsg_level = IPPROTO_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto seg = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
    control_len += CMSG_SPACE(sizeof(std::uint16_t));
    // The next message starts after the padded space of this one. If there is no segment message,
    // the address message takes the first place instead.
    c = reinterpret_cast<cmsghdr*>(control + control_len);
  }
  if (local != nullptr) {
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    // On sending, ipi_spec_dst sets the source address. The interface index stays zero, which
    // leaves the choice of interface to routing.
    info.ipi_spec_dst = *local;
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    control_len += CMSG_SPACE(sizeof(in_pktinfo));
  }
  // Set to the bytes really filled, so the kernel does not parse the unused rest of the buffer.
  msg.msg_controllen = control_len;
  if (control_len == 0)
    msg.msg_control = nullptr;
  ssize_t n;
  do {
    n = ::sendmsg(fd, &msg, 0);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? errno : 0;
}

}  // namespace

// The segment must not be zero when there is data, because the fallback loop advances by it.
int send_burst(int fd, const sockaddr* to, socklen_t to_len, const in_addr* local, const std::uint8_t* data,
               std::size_t len, std::size_t segment) {
  if (segment >= len)
    return send_one(fd, to, to_len, local, data, len, len);
  if (gso_works.load(std::memory_order_relaxed)) {
    const int err = send_one(fd, to, to_len, local, data, len, segment);
    // Other results, EAGAIN included, say nothing about GSO support and go straight to the caller.
    // These three switch GSO off for the whole process, and the same burst is then sent again
    // below in pieces.
    if (err != EIO && err != EINVAL && err != ENOPROTOOPT)
      return err;
    gso_works.store(false, std::memory_order_relaxed);
  }
  // Without GSO: one datagram per call. An EAGAIN part-way drops the rest; QUIC recovers it as loss.
  for (std::size_t off = 0; off < len; off += segment) {
    // For len 3,000 and segment 1,200 the offsets are 0, 1,200 and 2,400, and the last piece has
    // 600 bytes. Passing len as the segment keeps send_one from adding the GSO message.
    const int err = send_one(fd, to, to_len, local, data + off, std::min(segment, len - off), len);
    // An error is reported only if nothing has gone out yet; after that, a caller repeating the
    // burst would send the first datagrams twice.
    if (err != 0)
      return off == 0 ? err : 0;
  }
  return 0;
}

}  // namespace vessiq::quic::detail
