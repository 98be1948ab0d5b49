// A connection's receive path on its strand: the client's socket, the server's routed datagrams, and the
// readers woken once per batch.

#include <algorithm>
#include <asio/post.hpp>
#include <cstring>

#include "quic/detail.hpp"

namespace vessiq::quic::detail {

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
    if (info.from_len != path_.remote.addrlen || std::memcmp(&info.from, &remote_addr_, info.from_len) != 0)
      return true;  // not from the peer
    std::lock_guard lock(mu_);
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
