// What ngtcp2 calls back while it reads and writes a connection's packets, under the connection's mutex.

#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>

#include "quic/detail.hpp"

namespace vessiq::quic::detail {

namespace {

constexpr std::size_t kMaxCoalescedBlock = 256 * 1024;
// Probes sent before a connection keeps the common size for good (each lost one counts as congestion).
constexpr int kMaxProbes = 2;

}  // namespace

struct Callbacks {
  static ConnCore& self(void* user_data) { return *static_cast<ConnCore*>(user_data); }

  static void rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }

  static int recv_client_initial(ngtcp2_conn* conn, const ngtcp2_cid* dcid, void* user_data) {
    const int rv = ngtcp2_crypto_recv_client_initial_cb(conn, dcid, user_data);
    if (rv == 0)
      self(user_data).initial_keys_ = true;
    return rv;
  }

  static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                                   void* user_data) {
    cid->datalen = cidlen;
    random_bytes(cid->data, cidlen);
    gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN);
    ConnCore& c = self(user_data);
    if (c.server_core_) {
      c.own_cids_.push_back(*cid);
      c.server_core_->add_cid(*cid, c.shared_from_this());
    }
    return 0;
  }

  static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    ConnCore& c = self(user_data);
    if (c.server_core_) {
      std::erase_if(c.own_cids_, [cid](const ngtcp2_cid& own) { return ngtcp2_cid_eq(&own, cid); });
      c.server_core_->remove_cid(*cid);
    }
    return 0;
  }

  static int handshake_completed(ngtcp2_conn*, void* user_data) {
    ConnCore& c = self(user_data);
    c.handshake_done_ = true;
    if (c.server_)
      c.confirmed_ = true;  // a server's handshake is confirmed once it completes (RFC 9001, 4.1.2)
    c.waiters_.wake_all();
    if (c.server_ && c.server_core_) {
      c.open_own_socket_locked();
      c.server_core_->deliver(ConnCore::make_connection(c.shared_from_this()));
    }
    return 0;
  }

  static int recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                              const std::uint8_t* data, std::size_t len, void* user_data,
                              void* stream_user_data) {
    ConnCore& c = self(user_data);
    StreamCore* stream = static_cast<StreamCore*>(stream_user_data);
    if (stream == nullptr) {
      auto found = c.find_stream(id);
      if (!found && !ngtcp2_conn_is_local_stream(conn, id))
        found = c.remote_stream(id);
      stream = found.get();
    }
    if (stream == nullptr || stream->recv_released) {
      // Nobody will read these bytes: give the credit back at once.
      ngtcp2_conn_extend_max_stream_offset(conn, id, len);
      ngtcp2_conn_extend_max_offset(conn, len);
      return 0;
    }
    if (len > 0) {
      if (!stream->blocks.empty() && stream->blocks.back().size() + len <= kMaxCoalescedBlock) {
        std::string& block = stream->blocks.back();
        // A block that grows takes its whole room at once: growing by doubling would copy its bytes anew at
        // every step.
        if (block.capacity() < block.size() + len)
          block.reserve(kMaxCoalescedBlock);
        block.append(reinterpret_cast<const char*>(data), len);
      } else {
        stream->blocks.emplace_back(reinterpret_cast<const char*>(data), len);
      }
    }
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN)
      stream->fin_received = true;
    // Readers are woken once per received batch, not per packet: each wake is a thread hand-over.
    if (!stream->waiters.empty() && !stream->wake_pending) {
      stream->wake_pending = true;
      c.wake_list_.push_back(c.find_stream(id));
    }
    return 0;
  }

  static int stream_open(ngtcp2_conn*, std::int64_t id, void* user_data) {
    ConnCore& c = self(user_data);
    if (!c.find_stream(id))
      c.remote_stream(id);
    return 0;
  }

  static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t, std::uint64_t offset, std::uint64_t datalen,
                                      void* user_data, void* stream_user_data) {
    ConnCore& c = self(user_data);
    if (stream_user_data == nullptr)
      return 0;
    StreamCore& s = *static_cast<StreamCore*>(stream_user_data);
    c.stream_acked_locked(s, s.acked(offset, datalen));
    return 0;
  }

  static int stream_close(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                          void* user_data, void*) {
    ConnCore& c = self(user_data);
    auto it = c.streams_.find(id);
    if (it != c.streams_.end()) {
      StreamCore& s = *it->second;
      c.drop_send_data_locked(s);
      s.closed = true;
      if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) && s.fin_sent)
        s.fin_acked = true;
      // A send half that never completed was reset: by us, or by ngtcp2 answering the peer's STOP_SENDING
      // while the stream waited for flow-control credit and so was not in the send queue.
      if (!s.fin_acked && !s.send_error)
        s.send_error = make_error(Errc::stream_stopped, "stream stopped by the peer");
      s.waiters.wake_all();
      c.streams_.erase(it);
      c.note_streams_locked();
    }
    if (!ngtcp2_conn_is_local_stream(conn, id) && ngtcp2_is_bidi_stream(id))
      ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    return 0;
  }

  static int stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user_data,
                          void*) {
    ConnCore& c = self(user_data);
    if (auto stream = c.find_stream(id)) {
      stream->recv_error =
          make_error(Errc::stream_reset, fmt::format("stream reset by the peer (code {})", code));
      // ngtcp2 gives back only the bytes it never passed on; the dropped unread ones are the application's to
      // give back, here, as `release_recv` will find no blocks. Bytes already read keep their held credit.
      c.give_connection_credit_locked(stream->unread());
      stream->blocks.clear();
      stream->waiters.wake_all();
    }
    return 0;
  }

  static int handshake_confirmed(ngtcp2_conn*, void* user_data) {
    ConnCore& c = self(user_data);
    c.confirmed_ = true;
    c.request_flush_locked();  // the stream bytes that waited for it
    return 0;
  }

  // DATAGRAM frames only carry size probes: their content is ignored.
  static int recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t*, std::size_t, void*) { return 0; }

  static int ack_datagram(ngtcp2_conn*, std::uint64_t, void* user_data) {
    ConnCore& c = self(user_data);
    // A probe declared lost may still be acknowledged later: the path carried it all the same.
    c.tx_size_ = std::max(c.tx_size_, c.probe_size_);
    c.probe_ = ConnCore::Probe::done;
    return 0;
  }

  static int lost_datagram(ngtcp2_conn*, std::uint64_t, void* user_data) {
    ConnCore& c = self(user_data);
    if (c.probe_ == ConnCore::Probe::sent)
      c.probe_ = ++c.probes_sent_ < kMaxProbes ? ConnCore::Probe::waiting : ConnCore::Probe::done;
    return 0;
  }

  static int extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t, void* user_data) {
    self(user_data).waiters_.wake_all();
    return 0;
  }

  static int extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user_data, void*) {
    ConnCore& c = self(user_data);
    if (auto stream = c.find_stream(id)) {
      stream->blocked = false;
      c.enqueue_send_locked(stream);
      stream->waiters.wake_all();  // a writer may wait for the window (`send_room_locked`)
    }
    return 0;
  }
};

ngtcp2_callbacks ConnCore::callbacks() const {
  ngtcp2_callbacks cb{};
  if (server_) {
    cb.recv_client_initial = Callbacks::recv_client_initial;
    cb.remove_connection_id = Callbacks::remove_connection_id;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = Callbacks::rand;
  cb.get_new_connection_id = Callbacks::get_new_connection_id;
  cb.handshake_completed = Callbacks::handshake_completed;
  cb.recv_stream_data = Callbacks::recv_stream_data;
  cb.stream_open = Callbacks::stream_open;
  cb.acked_stream_data_offset = Callbacks::acked_stream_data_offset;
  cb.stream_close = Callbacks::stream_close;
  cb.stream_reset = Callbacks::stream_reset;
  cb.handshake_confirmed = Callbacks::handshake_confirmed;
  cb.recv_datagram = Callbacks::recv_datagram;
  cb.ack_datagram = Callbacks::ack_datagram;
  cb.lost_datagram = Callbacks::lost_datagram;
  cb.extend_max_local_streams_bidi = Callbacks::extend_max_local_streams_bidi;
  cb.extend_max_stream_data = Callbacks::extend_max_stream_data;
  return cb;
}

}  // namespace vessiq::quic::detail
