// The application's side of a connection (any thread): streams opened, accepted, written, finished, read and
// released, and what the connection tells about itself.

#include <algorithm>
#include <cstring>

#include "quic/detail.hpp"

namespace vessiq::quic::detail {

namespace {

// The copy is capped at the storage's size, while resize() records the address's own length, which
// the caller then sees as the endpoint's size.
SocketAddr to_endpoint(const ngtcp2_addr& addr) {
  SocketAddr out;
  std::memcpy(out.data(), addr.addr, std::min<std::size_t>(addr.addrlen, sizeof(sockaddr_storage)));
  out.resize(addr.addrlen);
  return out;
}

}  // namespace

// The local self keeps the connection alive while the coroutine is suspended. Each wake-up goes
// back to the top and checks the state again under the lock.
rt::Task<Result<void>> ConnCore::wait_handshake() {
  auto self = shared_from_this();
  for (;;) {
    co_await rt::detail::throw_if_cancelled();
    {
      std::lock_guard lock(mu_);
      // Tested before handshake_done_, so a connection that finished its handshake and closed
      // since reports its error, not success.
      if (closed_)
        co_return fail(*error_);
      if (handshake_done_)
        co_return Result<void>{};
    }
    // The block above has released mu_ by now: a guard held across a suspension would keep every
    // other user of the connection out.
    co_await rt::detail::async_wait(
        self, mu_, waiters_, 0, [this] { return closed_ || handshake_done_; }, [] {}, asio::use_awaitable);
  }
}

// Takes no lock itself, so the caller holds mu_. An unknown id gives null.
std::shared_ptr<StreamCore> ConnCore::find_stream(std::int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

// Registers a stream under an id the caller supplies, with mu_ held. ngtcp2 gets only a raw
// pointer, so the entry in streams_ is what keeps that pointer valid. Only a bidirectional stream
// is queued for accept_bi().
std::shared_ptr<StreamCore> ConnCore::remote_stream(std::int64_t id) {
  auto stream = std::make_shared<StreamCore>(id);
  streams_.emplace(id, stream);
  note_streams_locked();
  ngtcp2_conn_set_stream_user_data(conn_, id, stream.get());
  if (ngtcp2_is_bidi_stream(id)) {
    incoming_.push_back(stream);
    waiters_.wake_all();
  }
  return stream;
}

// Tells the server only when the connection goes from no streams to some or back: a second stream
// beside the first reports nothing.
void ConnCore::note_streams_locked() {
  const bool open = !streams_.empty();
  if (server_core_ && open != streams_open_) {
    streams_open_ = open;
    server_core_->set_streams_open(this, open);
  }
}

Stream ConnCore::make_stream(const std::shared_ptr<StreamCore>& stream, const std::shared_ptr<AppRef>& ref) {
  Stream out;
  out.send.stream_ = stream;
  out.send.ref_ = ref;
  out.recv.stream_ = stream;
  out.recv.ref_ = ref;
  return out;
}

// Waits while the peer's stream limit is used up. The limit is checked and the stream opened under
// one lock, so two callers cannot both take the last slot; the loser waits again.
rt::Task<Result<Stream>> ConnCore::open_bi(std::shared_ptr<AppRef> ref) {
  auto self = shared_from_this();
  for (;;) {
    co_await rt::detail::throw_if_cancelled();
    {
      std::lock_guard lock(mu_);
      VESSIQ_CO_TRY(check_open_locked());
      if (ngtcp2_conn_get_streams_bidi_left(conn_) > 0) {
        std::int64_t id = -1;
        // The user data is null at first because StreamCore needs the id this call hands out; it
        // is set once the stream is in streams_.
        if (int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr); rv != 0)
          co_return fail(
              make_error(Errc::transport, fmt::format("failed to open stream: {}", ngtcp2_strerror(rv))));
        auto stream = std::make_shared<StreamCore>(id);
        streams_.emplace(id, stream);
        ngtcp2_conn_set_stream_user_data(conn_, id, stream.get());
        co_return make_stream(stream, ref);
      }
    }
    co_await rt::detail::async_wait(
        self, mu_, waiters_, 0, [this] { return closed_ || ngtcp2_conn_get_streams_bidi_left(conn_) > 0; },
        [] {}, asio::use_awaitable);
  }
}

rt::Task<Result<Stream>> ConnCore::accept_bi(std::shared_ptr<AppRef> ref) {
  auto self = shared_from_this();
  for (;;) {
    co_await rt::detail::throw_if_cancelled();
    {
      std::lock_guard lock(mu_);
      if (!incoming_.empty()) {
        auto stream = std::move(incoming_.front());
        incoming_.pop_front();
        co_return make_stream(stream, ref);
      }
      // Checked after the queue, so streams that arrived before a close are still handed out.
      VESSIQ_CO_TRY(check_open_locked());
    }
    co_await rt::detail::async_wait(
        self, mu_, waiters_, 0, [this] { return closed_ || !incoming_.empty(); }, [] {}, asio::use_awaitable);
  }
}

// Completes once all bytes are in the send buffer, not when they are sent or acknowledged. With
// 100 bytes and room for 40, it queues 40, waits for room, then goes on from offset 40. A failure
// midway leaves the earlier pieces queued or sent.
rt::Task<Result<void>> ConnCore::write(std::shared_ptr<StreamCore> stream, std::string bytes) {
  auto self = shared_from_this();
  std::size_t done = 0;
  const std::size_t total = bytes.size();
  for (;;) {
    co_await rt::detail::throw_if_cancelled();
    {
      std::lock_guard lock(mu_);
      if (stream->send_error)
        co_return fail(*stream->send_error);
      VESSIQ_CO_TRY(check_open_locked());
      if (stream->fin_requested || stream->closed)
        co_return fail(make_error(Errc::transport, "write after the stream was finished"));
      if (done == total)
        co_return Result<void>{};
      const std::size_t room = send_room_locked(*stream);
      if (room > 0) {
        const std::size_t take = std::min(room, total - done);
        // A write that fits whole is moved in without a copy. The moved-from string is not touched
        // again, since done then equals total and the write returns.
        if (done == 0 && take == total)
          stream->chunks.push_back(std::move(bytes));
        else
          stream->chunks.push_back(bytes.substr(done, take));
        // The stream's offset and the connection's count must grow by the same amount:
        // send_freed_locked() later subtracts what the streams free.
        stream->write_offset += take;
        send_buffered_ += take;
        done += take;
        enqueue_send_locked(stream);
        if (done == total)
          co_return Result<void>{};
        continue;
      }
    }
    // The predicate does more than test: when there is no room, send_room_locked() also sets the
    // level at which an acknowledgement wakes this writer.
    co_await rt::detail::async_wait(
        self, mu_, stream->waiters, 0,
        [this, &stream] { return closed_ || stream->send_error || send_room_locked(*stream) > 0; }, [] {},
        asio::use_awaitable);
  }
}

// Asks for the FIN once, then waits for its acknowledgement; a repeated call only waits.
rt::Task<Result<void>> ConnCore::finish(std::shared_ptr<StreamCore> stream) {
  auto self = shared_from_this();
  {
    std::lock_guard lock(mu_);
    if (!stream->fin_requested && !closed_ && !stream->send_error) {
      stream->fin_requested = true;
      enqueue_send_locked(stream);
    }
  }
  for (;;) {
    co_await rt::detail::throw_if_cancelled();
    {
      std::lock_guard lock(mu_);
      // Comes first, so a finish the peer acknowledged succeeds even if the connection has closed
      // since.
      if (stream->fin_acked)
        co_return Result<void>{};
      if (stream->send_error)
        co_return fail(*stream->send_error);
      VESSIQ_CO_TRY(check_open_locked());
    }
    co_await rt::detail::async_wait(
        self, mu_, stream->waiters, 0,
        [this, &stream] { return closed_ || stream->send_error || stream->fin_acked; }, [] {},
        asio::use_awaitable);
  }
}

// Returns one received block per call and an empty optional at the end of the stream. Blocks go
// before the end and before the open check, so data already received can be read after a close,
// but a receive error hides it.
rt::Task<Result<std::optional<std::string>>> ConnCore::read(std::shared_ptr<StreamCore> stream) {
  auto self = shared_from_this();
  for (;;) {
    co_await rt::detail::throw_if_cancelled();
    {
      std::lock_guard lock(mu_);
      if (stream->recv_error)
        co_return fail(*stream->recv_error);
      if (!stream->blocks.empty()) {
        std::string block = std::move(stream->blocks.front());
        stream->blocks.pop_front();
        // Held credit goes back through consume(); otherwise the read itself returns it. Either
        // way the size is taken before the block is moved out.
        if (stream->hold_credit)
          stream->held_credit += block.size();
        else
          give_credit_locked(*stream, block.size());
        co_return std::optional<std::string>(std::move(block));
      }
      if (stream->fin_received)
        co_return std::optional<std::string>();
      VESSIQ_CO_TRY(check_open_locked());
    }
    co_await rt::detail::async_wait(
        self, mu_, stream->waiters, 0,
        [this, &stream] {
          return closed_ || stream->recv_error || !stream->blocks.empty() || stream->fin_received;
        },
        [] {}, asio::use_awaitable);
  }
}

// The first call turns on the keeping of spare buffers for this stream. An empty string means none
// was available.
std::string ConnCore::take_spare(StreamCore& stream) {
  std::lock_guard lock(mu_);
  if (!stream.keep_spare) {
    stream.keep_spare = true;
    stream.spare.reserve(StreamCore::kMaxSpare);
  }
  if (stream.spare.empty())
    return {};
  std::string bytes = std::move(stream.spare.back());
  stream.spare.pop_back();
  return bytes;
}

void ConnCore::release_send(StreamCore& stream) {
  std::lock_guard lock(mu_);
  stream.send_released = true;
  if (!stream.fin_requested && !closed_ && !stream.send_error && !stream.closed) {
    // An unfinished send half is finished, never reset.
    stream.fin_requested = true;
    // The queue needs a shared_ptr, looked up by id, so a stream not marked closed must still be
    // in streams_.
    enqueue_send_locked(find_stream(stream.id));
  }
}

void ConnCore::release_recv(StreamCore& stream) {
  std::lock_guard lock(mu_);
  stream.recv_released = true;
  // Counted before the blocks are cleared. With 3000 bytes unread and 1000 held, 4000 go back to
  // the connection's window.
  const std::uint64_t unread = stream.unread();
  stream.blocks.clear();
  // Bytes never read or never consumed stop counting against the connection's window with the stream, also
  // when ngtcp2 has already forgotten the stream.
  const std::uint64_t uncredited = unread + std::exchange(stream.held_credit, 0);
  if (closed_)
    return;
  if (uncredited > 0)
    ngtcp2_conn_extend_max_offset(conn_, uncredited);
  if (stream.closed)
    return;
  // The peer may still be sending, so it is told to stop; after a FIN or a receive error there is
  // nothing left to stop.
  if (!stream.fin_received && !stream.recv_error) {
    ngtcp2_conn_shutdown_stream_read(conn_, stream.id, 0);
    request_flush_locked();
  }
}

// Writers and finishers wake to send_error and fail, and a later release_send() queues no FIN.
void ConnCore::reset_stream(StreamCore& stream, std::uint64_t code) {
  std::lock_guard lock(mu_);
  if (closed_ || stream.closed)
    return;
  ngtcp2_conn_shutdown_stream_write(conn_, stream.id, code);
  drop_unsent_locked(stream);
  stream.fin_requested = true;
  stream.send_error = make_error(Errc::stream_reset, fmt::format("stream reset locally (code {})", code));
  stream.waiters.wake_all();
  request_flush_locked();
}

// Later reads fail even if blocks are left; those stay until release_recv() returns their credit.
void ConnCore::stop_stream(StreamCore& stream, std::uint64_t code) {
  std::lock_guard lock(mu_);
  if (closed_ || stream.closed)
    return;
  ngtcp2_conn_shutdown_stream_read(conn_, stream.id, code);
  stream.recv_error = make_error(Errc::stream_stopped, fmt::format("stream stopped locally (code {})", code));
  stream.waiters.wake_all();
  request_flush_locked();
}

Result<void> ConnCore::set_keep_alive(bool on) {
  std::lock_guard lock(mu_);
  VESSIQ_TRY(check_open_locked());
  ngtcp2_conn_set_keep_alive_timeout(conn_, on ? to_ngtcp2(settings_.keep_alive_interval) : UINT64_MAX);
  // The flush ends in update_timer(), which takes the changed expiry into account.
  request_flush_locked();
  return {};
}

SocketAddr ConnCore::remote_address() {
  std::lock_guard lock(mu_);
  return to_endpoint(ngtcp2_conn_get_path(conn_)->remote);
}

// Until the peer's transport parameters are known, the result keeps its default values.
PeerParams ConnCore::peer_params() {
  std::lock_guard lock(mu_);
  PeerParams out;
  const ngtcp2_transport_params* p = ngtcp2_conn_get_remote_transport_params(conn_);
  if (p == nullptr)
    return out;
  out.initial_max_data = p->initial_max_data;
  out.initial_max_stream_data_bidi_local = p->initial_max_stream_data_bidi_local;
  out.initial_max_stream_data_bidi_remote = p->initial_max_stream_data_bidi_remote;
  out.initial_max_stream_data_uni = p->initial_max_stream_data_uni;
  out.initial_max_streams_bidi = p->initial_max_streams_bidi;
  out.initial_max_streams_uni = p->initial_max_streams_uni;
  out.max_idle_timeout = Duration(p->max_idle_timeout);
  out.max_udp_payload_size = p->max_udp_payload_size;
  return out;
}

DatagramSizes ConnCore::datagram_sizes() {
  std::lock_guard lock(mu_);
  DatagramSizes out;
  // The smallest limit wins: a path size of 1452, a tx_size_ of 1200 and a peer limit of 1500 give
  // 1200.
  out.sent = std::min(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_), tx_size_);
  if (const ngtcp2_transport_params* peer = ngtcp2_conn_get_remote_transport_params(conn_))
    out.sent = std::min<std::size_t>(out.sent, peer->max_udp_payload_size);
  out.received = largest_received_;
  return out;
}

}  // namespace vessiq::quic::detail
