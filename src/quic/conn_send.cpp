// A connection's send path on its strand: packets written into bursts of equal-sized datagrams, the size
// probes, the socket's back-pressure and the timer.

#include <algorithm>
#include <asio/post.hpp>
#include <cstring>
#include <vector>

#include "quic/detail.hpp"

namespace vessiq::quic::detail {

namespace {

constexpr ngtcp2_duration kTimerSlack = NGTCP2_MILLISECONDS;
// Bursts one flush sends before it yields the strand to received packets (about 1 MiB).
constexpr std::size_t kBurstsPerFlush = 16;
// Room left in a probe datagram for the packet's header, an ACK frame and the AEAD tag.
constexpr std::size_t kProbeOverhead = 64;
// Packets of pending frames sent ahead of a probe; what remains waits for the next flush.
constexpr int kMaxProbeLeadPackets = 64;

}  // namespace

void ConnCore::enqueue_send_locked(const std::shared_ptr<StreamCore>& stream) {
  if (!stream->in_sendq && !stream->blocked && stream->send_pending()) {
    stream->in_sendq = true;
    sendq_.push_back(stream);
  }
  request_flush_locked();
}

void ConnCore::request_flush_locked() {
  if (flush_posted_ || closed_)
    return;
  flush_posted_ = true;
  asio::post(strand_, [self = shared_from_this()] { self->flush(); });
}

bool ConnCore::send_now(const std::uint8_t* data, std::size_t len, std::size_t segment,
                        const ngtcp2_path& path) {
  const in_addr* local = nullptr;
  if (server_ && path.local.addr->sa_family == AF_INET)
    local = &reinterpret_cast<const sockaddr_in*>(path.local.addr)->sin_addr;
  const int err = send_burst(fd_, path.remote.addr, path.remote.addrlen, local, data, len, segment);
  if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) {
    pending_tx_.assign(data, data + len);
    pending_segment_ = segment;
    ngtcp2_path_storage_init(&pending_path_, path.local.addr, path.local.addrlen, path.remote.addr,
                             path.remote.addrlen, nullptr);
    retry_timer_.expires_after(std::chrono::milliseconds(1));
    retry_timer_.async_wait([self = shared_from_this()](const std::error_code& ec) {
      if (ec || self->pending_tx_.empty())
        return;
      auto pending = std::move(self->pending_tx_);
      self->pending_tx_.clear();
      if (self->send_now(pending.data(), pending.size(), self->pending_segment_, self->pending_path_.path))
        self->flush();
    });
    return false;
  }
  if (err == EMSGSIZE) {
    std::lock_guard lock(mu_);
    if (segment > tx_size_)
      return true;  // a probe the route refuses: lost, and the datagram size stays
    // The link's MTU fell below the datagram size in use, and ngtcp2 cannot lower it: end the connection now
    // rather than resend datagrams that can never leave.
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_transport_error(&ccerr, NGTCP2_INTERNAL_ERROR, nullptr, 0);
    auto text = fmt::format("the link's MTU fell below the connection's datagram size of {} bytes", tx_size_);
    close_locked(make_error(Errc::transport, std::move(text)), &ccerr);
    return false;
  }
  return true;  // other errors: the datagrams are lost and QUIC recovers them
}

void ConnCore::flush() {
  if (!pending_tx_.empty())
    return;  // the socket is full; the retry timer resumes
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  const ngtcp2_tstamp ts = now_ts();
  std::unique_lock lock(mu_);
  flush_posted_ = false;
  if (closed_)
    return;
  if (ngtcp2_conn_get_expiry(conn_) <= ts) {
    if (int rv = ngtcp2_conn_handle_expiry(conn_, ts); rv != 0) {
      handle_liberr_locked(rv);
      return;
    }
  }
  if (probe_ == Probe::waiting && confirmed_ && !send_probe_locked(lock, ps, ts))
    return;
  if (!send_bursts_locked(lock, ps, ts))
    return;
  lock.unlock();
  update_timer();
}

bool ConnCore::send_bursts_locked(std::unique_lock<std::mutex>& lock, ngtcp2_path_storage& ps,
                                  ngtcp2_tstamp ts) {
  // The room is never below ngtcp2's largest payload, or it cannot write its size probes. Handshake datagrams
  // are padded to the room they are written into, so on a larger link they too stay at the common size.
  const std::size_t max_udp = tx_size_;
  const std::size_t max_pktcnt = std::max<std::size_t>(
      1, std::min(kMaxBurstBytes / max_udp, ngtcp2_conn_get_send_quantum(conn_) / max_udp));
  ngtcp2_path_storage prev_ps;
  ngtcp2_path_storage_zero(&prev_ps);
  std::size_t bufpos = 0, gsolen = 0, pktcnt = 0, bursts = 0;

  auto send_burst_unlocked = [&](std::size_t len) {
    lock.unlock();
    const bool ok = send_now(txbuf_.data(), len, gsolen, prev_ps.path);
    lock.lock();
    return ok && !closed_;
  };

  for (;;) {
    const ngtcp2_ssize nwrite = write_packet_locked(ps, txbuf_.data() + bufpos, max_udp, ts);
    if (nwrite < 0)
      return false;
    if (nwrite == 0) {
      if (bufpos > 0)
        send_burst_unlocked(bufpos);
      ngtcp2_conn_update_pkt_tx_time(conn_, ts);
      return true;
    }
    const auto len = static_cast<std::size_t>(nwrite);
    if (pktcnt == 0) {
      ngtcp2_path_copy(&prev_ps.path, &ps.path);
      gsolen = len;
    } else if (!ngtcp2_path_eq(&prev_ps.path, &ps.path) || len > gsolen) {
      // This packet cannot join the burst: send the burst, then start a new one with this packet.
      if (!send_burst_unlocked(bufpos))
        return false;
      std::memmove(txbuf_.data(), txbuf_.data() + bufpos, len);
      bufpos = 0;
      pktcnt = 0;
      ngtcp2_path_copy(&prev_ps.path, &ps.path);
      gsolen = len;
    }
    bufpos += len;
    ++pktcnt;
    if (pktcnt == max_pktcnt || len < gsolen || bufpos + max_udp > txbuf_.size()) {
      const bool ok = send_burst_unlocked(bufpos);
      ngtcp2_conn_update_pkt_tx_time(conn_, ts);
      if (!ok || closed_)
        return true;
      if (++bursts == kBurstsPerFlush) {
        // Let received packets in before the next bursts.
        asio::post(strand_, [self = shared_from_this()] { self->flush(); });
        return true;
      }
      bufpos = 0;
      pktcnt = 0;
      ts = now_ts();
    }
  }
}

ngtcp2_ssize ConnCore::write_packet_locked(ngtcp2_path_storage& ps, std::uint8_t* dest, std::size_t destlen,
                                           ngtcp2_tstamp ts) {
  std::array<ngtcp2_vec, 16> vecs;
  for (;;) {
    // A client's stream bytes wait for the handshake's confirmation (half a round trip after its own side is
    // over): sent before, they fill the congestion window with packets the server cannot read yet, and should
    // the client's last handshake packet be lost, nothing resends it (ngtcp2 0.12 probes no 1-RTT packet
    // before the confirmation) until the connection idles out.
    std::shared_ptr<StreamCore> stream = confirmed_ ? next_sender_locked() : nullptr;
    const StreamCore::Gathered gathered = stream ? stream->gather(vecs) : StreamCore::Gathered{};
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (gathered.fin)
      flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_pkt_info pi{};
    const ngtcp2_ssize nwrite =
        ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, dest, destlen, &ndatalen, flags,
                                  stream ? stream->id : -1, vecs.data(), gathered.count, ts);
    if (nwrite >= 0 || nwrite == NGTCP2_ERR_WRITE_MORE) {
      if (stream && ndatalen >= 0)
        note_sent_locked(stream, static_cast<std::size_t>(ndatalen), gathered.fin);
      if (nwrite >= 0)
        return nwrite;
      continue;  // the packet has room for more
    }
    if (!stream || !stream_write_failed_locked(*stream, nwrite)) {
      handle_liberr_locked(static_cast<int>(nwrite));
      return -1;
    }
  }
}

std::shared_ptr<StreamCore> ConnCore::next_sender_locked() const {
  if (sendq_.empty())
    return nullptr;
  const auto& stream = sendq_.front();
  // Stream bytes wait while the connection's window is closed; a finish alone does not.
  if (stream->sent_offset < stream->write_offset && ngtcp2_conn_get_max_data_left(conn_) == 0)
    return nullptr;
  return stream;
}

void ConnCore::note_sent_locked(const std::shared_ptr<StreamCore>& stream, std::size_t bytes,
                                bool fin_offered) {
  stream->sent(bytes, fin_offered);
  sendq_.pop_front();
  if (stream->send_pending() && !stream->blocked)
    sendq_.push_back(stream);  // round robin between streams
  else
    stream->in_sendq = false;
}

bool ConnCore::stream_write_failed_locked(StreamCore& stream, ngtcp2_ssize error) {
  if (error == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
    stream.blocked = true;  // until the peer extends the stream's window
  } else if (error == NGTCP2_ERR_STREAM_SHUT_WR || error == NGTCP2_ERR_STREAM_NOT_FOUND) {
    // The peer stopped reading (ngtcp2 answered its STOP_SENDING with a reset), or the stream is gone.
    if (!stream.send_error && !stream.fin_acked) {
      stream.send_error = make_error(Errc::stream_stopped, "stream stopped by the peer");
      drop_unsent_locked(stream);
      stream.waiters.wake_all();
    }
  } else {
    return false;
  }
  sendq_.pop_front();
  stream.in_sendq = false;
  return true;
}

std::size_t ConnCore::probe_target_locked() const {
  const ngtcp2_transport_params* peer = ngtcp2_conn_get_remote_transport_params(conn_);
  if (peer == nullptr || peer->max_datagram_frame_size == 0)
    return 0;  // a peer that takes no DATAGRAM frames cannot be probed
  return std::min<std::size_t>(datagram_size_, peer->max_udp_payload_size);
}

bool ConnCore::send_probe_locked(std::unique_lock<std::mutex>& lock, ngtcp2_path_storage& ps,
                                 ngtcp2_tstamp ts) {
  const std::size_t target = probe_target_locked();
  if (target <= tx_size_ + kProbeOverhead) {
    probe_ = Probe::done;
    return true;
  }
  // ngtcp2 puts pending frames (ACKs, resent stream data) ahead of a DATAGRAM frame. Sent first at the common
  // size, they cannot ride in the probe, where they would be lost with it, nor fill a packet of the probe's
  // size that the DATAGRAM frame then no longer fits.
  ngtcp2_pkt_info pi{};
  for (int i = 0;; ++i) {
    if (i == kMaxProbeLeadPackets)
      return true;  // still more pending: the probe waits for a later flush
    const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, txbuf_.data(), tx_size_, nullptr,
                                                     NGTCP2_WRITE_STREAM_FLAG_NONE, -1, nullptr, 0, ts);
    if (n < 0) {
      handle_liberr_locked(static_cast<int>(n));
      return false;
    }
    if (n == 0)
      break;
    lock.unlock();
    const bool ok =
        send_now(txbuf_.data(), static_cast<std::size_t>(n), static_cast<std::size_t>(n), ps.path);
    lock.lock();
    if (!ok || closed_)
      return false;
  }
  static const std::vector<std::uint8_t> zeros(kMaxBurstBytes);
  const ngtcp2_vec payload{const_cast<std::uint8_t*>(zeros.data()), target - kProbeOverhead};
  int accepted = 0;
  const ngtcp2_ssize n = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, txbuf_.data(), target, &accepted,
                                                     NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 0, &payload, 1, ts);
  if (n < 0) {
    if (n != NGTCP2_ERR_INVALID_ARGUMENT && n != NGTCP2_ERR_INVALID_STATE) {
      handle_liberr_locked(static_cast<int>(n));
      return false;
    }
    probe_ = Probe::done;
    return true;
  }
  if (n == 0)
    return true;  // congestion control holds it back; the next flush tries again
  if (accepted != 0) {
    probe_ = Probe::sent;
    probe_size_ = static_cast<std::size_t>(n);
  }
  lock.unlock();
  const bool ok = send_now(txbuf_.data(), static_cast<std::size_t>(n), static_cast<std::size_t>(n), ps.path);
  lock.lock();
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  return ok && !closed_;
}

void ConnCore::update_timer() {
  ngtcp2_tstamp expiry;
  const ngtcp2_tstamp now = now_ts();
  {
    std::lock_guard lock(mu_);
    if (closed_)
      return;
    expiry = ngtcp2_conn_get_expiry(conn_);
    if (expiry <= now + kTimerSlack) {
      // Pacing's next send time lies this close after every burst (ngtcp2 lets a packet go within the slack
      // of it anyway), and timers come due while a flush runs: handled here, they need no timer (two system
      // calls) and no wake-up. What a due timer queued (a probe, an acknowledgement) goes in a flush.
      if (int rv = ngtcp2_conn_handle_expiry(conn_, now); rv != 0) {
        handle_liberr_locked(rv);
        return;
      }
      const ngtcp2_tstamp after = ngtcp2_conn_get_expiry(conn_);
      if (expiry <= now && after > now)
        request_flush_locked();
      expiry = after;
    }
  }
  if (expiry == UINT64_MAX)
    return;  // an armed timer that fires early finds nothing due and re-arms
  // Re-arming costs a system call, so only an expiry well before the armed one re-arms.
  if (armed_ != UINT64_MAX && expiry + kTimerSlack >= armed_)
    return;
  armed_ = expiry;
  const auto delay = std::chrono::nanoseconds(expiry > now ? expiry - now : 0);
  timer_.expires_after(delay);
  timer_.async_wait([self = shared_from_this()](const std::error_code& ec) { self->on_timer(ec); });
}

void ConnCore::on_timer(const std::error_code& ec) {
  if (ec)
    return;  // re-armed or torn down
  armed_ = UINT64_MAX;
  flush();  // handles the expiry when it is due, and re-arms
}

}  // namespace vessiq::quic::detail
