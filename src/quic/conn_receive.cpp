// A connection's receive path on its strand: its own socket (a client's, or a server connection's beside the
// server's), the server's routed datagrams, and the readers woken once per batch.

#include <unistd.h>

#include <algorithm>
#include <asio/post.hpp>
#include <cstring>

#include "quic/detail.hpp"

namespace vessiq::quic::detail {

namespace {

// The most connections of one server that have a socket of their own.
constexpr std::size_t kMaxOwnSockets = 64;

}  // namespace

void ConnCore::receive_loop() {
  if (receiving_ || !socket_)
    return;
  receiving_ = true;
  socket_->async_wait(asio::ip::udp::socket::wait_read,
                      [self = shared_from_this()](const std::error_code& ec) {
                        self->receiving_ = false;
                        if (!ec)
                          self->on_readable();
                      });
}

void ConnCore::on_readable() {
  // A readiness report queued before the teardown closed the socket: its descriptor may belong to another
  // socket by now.
  if (!socket_ || !socket_->is_open())
    return;
  const Pass pass = receive_pass(fd_, rxbuf_, [this](const Datagrams& info) {
    if (info.from_len != path_.remote.addrlen || std::memcmp(&info.from, &remote_addr_, info.from_len) != 0) {
      // Not from the peer: a server connection's socket was bound a moment before it was connected, and what
      // came for other connections then goes to the server's routing.
      if (server_core_)
        server_core_->route_later(
            std::make_shared<std::vector<std::uint8_t>>(rxbuf_.data(), rxbuf_.data() + info.len), info);
      return true;
    }
    std::lock_guard lock(mu_);
    if (server_core_)
      read_own_locked(info);
    else
      read_packets_locked(rxbuf_.data(), info.len, info.segment, path_);
    return !closed_;
  });
  if (pass == Pass::stopped)
    return;
  {
    // Readers are woken once per pass over the socket: each wake hands a task to another thread.
    std::lock_guard lock(mu_);
    wake_readers_locked();
  }
  flush();
  if (pass == Pass::dry)
    receive_loop();
  else
    asio::post(strand_, [self = shared_from_this()] { self->on_readable(); });
}

void ConnCore::open_own_socket_locked() {
  if (!server_core_ || !server_core_->port_shared_ || socket_ || local_addr_.ss_family != AF_INET)
    return;
  // Beyond the bound, connections share the server's socket: descriptors stay for the files they serve.
  if (server_core_->own_sockets_.fetch_add(1) >= kMaxOwnSockets) {
    server_core_->own_sockets_.fetch_sub(1);
    return;
  }
  sockaddr_in local;
  std::memcpy(&local, &local_addr_, sizeof local);
  auto fd =
      open_connected_udp_socket(local, path_.remote.addr, path_.remote.addrlen, settings_.socket_buffer);
  auto socket = std::make_unique<asio::ip::udp::socket>(strand_);
  asio::error_code ec;
  if (fd)
    socket->assign(asio::ip::udp::v4(), *fd, ec);
  if (!fd || ec) {
    if (fd)
      ::close(*fd);
    server_core_->own_sockets_.fetch_sub(1);
    return;
  }
  socket_ = std::move(socket);
  fd_ = *fd;
  asio::post(strand_, [self = shared_from_this()] { self->receive_loop(); });
}

void ConnCore::read_own_locked(const Datagrams& info) {
  // Runs of alike datagrams: this connection's are read, another's go to the server's routing in one piece.
  std::size_t start = 0;
  bool mine = true;
  auto end_run = [&](std::size_t end) {
    if (end == start)
      return;
    if (mine) {
      read_packets_locked(rxbuf_.data() + start, end - start, info.segment, path_);
    } else {
      Datagrams run = info;
      run.len = end - start;
      server_core_->route_later(
          std::make_shared<std::vector<std::uint8_t>>(rxbuf_.data() + start, rxbuf_.data() + end), run);
    }
    start = end;
  };
  for (std::size_t off = 0; off < info.len; off += info.segment) {
    const bool owned = owns_locked(rxbuf_.data() + off, std::min(info.segment, info.len - off));
    if (owned != mine) {
      end_run(off);
      mine = owned;
    }
  }
  end_run(info.len);
}

bool ConnCore::owns_locked(const std::uint8_t* data, std::size_t len) const {
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen) != 0)
    return true;  // not a packet the server could route either: ngtcp2 drops it
  return std::any_of(own_cids_.begin(), own_cids_.end(), [&vc](const ngtcp2_cid& own) {
    return own.datalen == vc.dcidlen && std::memcmp(own.data, vc.dcid, vc.dcidlen) == 0;
  });
}

void ConnCore::on_datagrams(std::shared_ptr<std::vector<std::uint8_t>> buffer, std::size_t offset,
                            std::size_t len, std::size_t segment, const ngtcp2_path& path) {
  {
    std::lock_guard lock(mu_);
    read_packets_locked(buffer->data() + offset, len, segment, path);
    wake_readers_locked();
    if (closed_)
      return;
  }
  flush();
}

void ConnCore::read_packets_locked(const std::uint8_t* data, std::size_t len, std::size_t segment,
                                   const ngtcp2_path& path) {
  const ngtcp2_tstamp ts = now_ts();
  for (std::size_t off = 0; off < len && !closed_; off += segment) {
    const ngtcp2_pkt_info pi{};
    const std::size_t n = std::min(segment, len - off);
    largest_received_ = std::max(largest_received_, n);
    const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data + off, n, ts);
    if (rv != 0 && rv != NGTCP2_ERR_DISCARD_PKT)
      handle_liberr_locked(rv);
  }
}

void ConnCore::wake_readers_locked() {
  for (auto& stream : wake_list_) {
    stream->wake_pending = false;
    stream->waiters.wake_all();
  }
  wake_list_.clear();
}

}  // namespace vessiq::quic::detail
