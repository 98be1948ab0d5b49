// A connection's flow of bytes: the flow-control credit its reads give back, and the send buffer its streams
// share.

#include <algorithm>

#include "quic/detail.hpp"

namespace vessiq::quic::detail {

void ConnCore::give_credit_locked(StreamCore& stream, std::uint64_t bytes) {
  if (closed_ || bytes == 0)
    return;
  // Flow-control credit goes back as the application consumes the bytes. ngtcp2 announces it once half a
  // window is due, so a flush is asked for every quarter window consumed, not on every read. A stream that
  // ngtcp2 has forgotten needs no more credit, but the connection's window still gets the bytes back.
  if (!stream.closed)
    ngtcp2_conn_extend_max_stream_offset(conn_, stream.id, bytes);
  give_connection_credit_locked(bytes);
}

void ConnCore::give_connection_credit_locked(std::uint64_t bytes) {
  if (closed_ || bytes == 0)
    return;
  ngtcp2_conn_extend_max_offset(conn_, bytes);
  unannounced_credit_ += bytes;
  if (unannounced_credit_ >=
      std::min({settings_.max_stream_data_local, settings_.max_stream_data_remote, settings_.max_data}) / 4) {
    unannounced_credit_ = 0;
    request_flush_locked();
  }
}

void ConnCore::hold_credit(StreamCore& stream) {
  std::lock_guard lock(mu_);
  stream.hold_credit = true;
}

void ConnCore::consume(StreamCore& stream, std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  bytes = std::min(bytes, stream.held_credit);
  stream.held_credit -= bytes;
  give_credit_locked(stream, bytes);
}

std::uint64_t ConnCore::window_end_locked(const StreamCore& stream) const {
  return stream.sent_offset + ngtcp2_conn_get_max_stream_data_left(conn_, stream.id);
}

std::uint64_t ConnCore::parked_locked() const {
  std::uint64_t parked = 0;
  for (const auto& [id, s] : streams_) {
    if (s->write_offset > s->sent_offset)
      parked += s->write_offset - std::min(s->write_offset, window_end_locked(*s));
  }
  return parked;
}

std::uint64_t ConnCore::send_share_locked(const StreamCore& stream) const {
  std::size_t senders = 1;
  for (const auto& [id, s] : streams_) {
    if (s.get() != &stream && (s->buffered() > 0 || (s->wants_room && !s->fin_requested && !s->send_error)))
      ++senders;
  }
  return settings_.max_conn_send_buffer / senders;
}

std::size_t ConnCore::send_room_locked(StreamCore& stream) {
  const std::size_t conn_limit = settings_.max_conn_send_buffer;
  const std::uint64_t buffered = stream.buffered();
  const std::uint64_t conn_free = send_buffered_ < conn_limit ? conn_limit - send_buffered_ : 0;
  std::uint64_t cap = settings_.max_stream_send_buffer;
  std::uint64_t room = buffered < cap ? std::min(cap - buffered, conn_free) : 0;
  // Freed room goes to whichever writer comes first, so a writer that is always ready would keep its siblings
  // waiting for as long as it has bytes to send: a stream holds at most an equal share of the connection's
  // buffer. Counted only for a stream that is to wait, or would hold more than its share among all streams.
  if (room == 0 || buffered + room > conn_limit / std::max<std::size_t>(1, streams_.size())) {
    cap = std::min(cap, send_share_locked(stream));
    room = buffered < cap ? std::min(cap - buffered, conn_free) : 0;
  }
  // Bytes beyond the peer's window of their stream wait for the peer to read that stream, which it may do
  // only after it read others: they may fill half of the connection's buffer, and the other half stays for
  // streams whose window is open.
  const std::uint64_t end = window_end_locked(stream);
  const std::uint64_t open = end > stream.write_offset ? end - stream.write_offset : 0;
  if (open < room) {
    const std::uint64_t parked = parked_locked();
    const std::uint64_t parked_room = parked < conn_limit / 2 ? conn_limit / 2 - parked : 0;
    room = std::min(room, open + parked_room);
  }
  stream.wants_room = room == 0;
  if (room == 0) {
    // The writer is woken once a quarter of its part is free: of the connection's buffer when that is full,
    // else of its own bytes.
    const std::uint64_t part = std::min<std::uint64_t>(cap, conn_limit);
    if (conn_free == 0 && buffered < cap) {
      const std::uint64_t wake_at = conn_limit - part / 4;
      conn_wake_at_ = conn_send_waiting_ ? std::max(conn_wake_at_, wake_at) : wake_at;
      conn_send_waiting_ = true;
      stream.room_wake_at = 0;
    } else {
      stream.room_wake_at = part - part / 4;
    }
  }
  return static_cast<std::size_t>(room);
}

void ConnCore::stream_acked_locked(StreamCore& stream, std::uint64_t freed) {
  send_freed_locked(freed);
  if (!stream.waiters.empty() && (stream.fin_acked || stream.buffered() <= stream.room_wake_at))
    stream.waiters.wake_all();
}

void ConnCore::send_freed_locked(std::uint64_t bytes) {
  send_buffered_ -= bytes;
  if (!conn_send_waiting_ || send_buffered_ > conn_wake_at_)
    return;
  // Writers of every stream may wait for the connection's room.
  conn_send_waiting_ = false;
  for (auto& [id, s] : streams_)
    s->waiters.wake_all();
}

void ConnCore::drop_unsent_locked(StreamCore& stream) {
  // Bytes ngtcp2 was given stay until the stream closes: it may still read them for a retransmission.
  send_freed_locked(stream.drop_unsent());
}

void ConnCore::drop_send_data_locked(StreamCore& stream) {
  send_freed_locked(stream.drop_all());
}

}  // namespace vessiq::quic::detail
