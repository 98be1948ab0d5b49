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

std::size_t ConnCore::send_room_locked(StreamCore& stream) {
  const std::size_t limit = settings_.max_stream_send_buffer;
  const std::size_t conn_limit = settings_.max_conn_send_buffer;
  const std::uint64_t buffered = stream.buffered();
  if (buffered >= limit)
    return 0;
  if (send_buffered_ >= conn_limit) {
    conn_send_waiting_ = true;
    return 0;
  }
  // Bytes beyond the peer's window of their stream wait for the peer to read that stream, which it may do
  // only after it read others: they may fill half of the connection's buffer, and the other half stays for
  // streams whose window is open.
  const std::uint64_t room = std::min<std::uint64_t>(limit - buffered, conn_limit - send_buffered_);
  const std::uint64_t end = window_end_locked(stream);
  const std::uint64_t open = end > stream.write_offset ? end - stream.write_offset : 0;
  if (open >= room)
    return static_cast<std::size_t>(room);  // the common case: no stream's count needed
  const std::uint64_t parked = parked_locked();
  const std::uint64_t parked_room = parked < conn_limit / 2 ? conn_limit / 2 - parked : 0;
  return static_cast<std::size_t>(std::min(room, open + parked_room));
}

void ConnCore::send_freed_locked(std::uint64_t bytes) {
  send_buffered_ -= bytes;
  // Writers of every stream may wait for the connection's room: woken once a quarter of it is free.
  const std::size_t conn_limit = settings_.max_conn_send_buffer;
  if (!conn_send_waiting_ || send_buffered_ + conn_limit / 4 > conn_limit)
    return;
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
