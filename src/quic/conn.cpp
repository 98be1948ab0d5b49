#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <unistd.h>

#include <algorithm>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

#include "quic/detail.hpp"

namespace vessiq::quic::detail {

namespace {

constexpr ngtcp2_duration kTimerSlack = NGTCP2_MILLISECONDS;
constexpr std::size_t kMaxCoalescedBlock = 256 * 1024;
// Bursts one flush sends before it yields the strand to received packets (about 1 MiB).
constexpr std::size_t kBurstsPerFlush = 16;
// The payload size every path is assumed to carry; more only after a probe of that size was acknowledged.
constexpr std::size_t kCommonPayload = NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE;
// Room left in a probe datagram for the packet's header, an ACK frame and the AEAD tag.
constexpr std::size_t kProbeOverhead = 64;
// Probes sent before a connection keeps the common size for good (each lost one counts as congestion).
constexpr int kMaxProbes = 2;
// Packets of pending frames sent ahead of a probe; what remains waits for the next flush.
constexpr int kMaxProbeLeadPackets = 64;
constexpr const char* kPriority = "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3";

ngtcp2_duration to_ngtcp2(Duration d) {
  return static_cast<ngtcp2_duration>(d.count());
}

void random_bytes(std::uint8_t* out, std::size_t n) {
  gnutls_rnd(GNUTLS_RND_NONCE, out, n);
}

ngtcp2_cid random_cid() {
  ngtcp2_cid cid;
  cid.datalen = kCidLen;
  random_bytes(cid.data, kCidLen);
  return cid;
}

SocketAddr to_endpoint(const ngtcp2_addr& addr) {
  SocketAddr out;
  std::memcpy(out.data(), addr.addr, std::min<std::size_t>(addr.addrlen, sizeof(sockaddr_storage)));
  out.resize(addr.addrlen);
  return out;
}

std::string alert_name(unsigned alert) {
  const char* name = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert));
  return name != nullptr ? name : fmt::format("alert {}", alert);
}

int alpn_hook(gnutls_session_t session, unsigned int, unsigned, unsigned int, const gnutls_datum_t*) {
  gnutls_datum_t selected;
  if (gnutls_alpn_get_selected_protocol(session, &selected) != 0) {
    gnutls_alert_send(session, GNUTLS_AL_FATAL, GNUTLS_A_NO_APPLICATION_PROTOCOL);
    return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  }
  return 0;
}

void debug_log(void*, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ngtcp2_conn*>(ref->user_data);
}

}  // namespace

rt::Executor io_executor_for(rt::Executor executor) {
  using Strand = asio::strand<rt::Executor>;
  // `target` does not check the type; `target_type` does.
  while (executor.target_type() == typeid(Strand)) {
    rt::Executor inner = executor.target<Strand>()->get_inner_executor();  // a copy: the strand goes next
    executor = std::move(inner);
  }
  return executor;
}

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// ---- TLS
// ---------------------------------------------------------------------------------------------------

TlsCreds::~TlsCreds() {
  if (priority != nullptr)
    gnutls_priority_deinit(priority);
  if (cred != nullptr)
    gnutls_certificate_free_credentials(cred);
}

namespace {

Error tls_error(std::string what, int rv) {
  return make_error(Errc::tls, fmt::format("{}: {}", what, gnutls_strerror(rv)));
}

void tls_log(int level, const char* text) {
  std::fprintf(stderr, "gnutls[%d]: %s", level, text);
}

Result<std::shared_ptr<TlsCreds>> base_creds() {
  if (const char* debug = std::getenv("VESSIQ_QUIC_DEBUG"); debug != nullptr && *debug == '2') {
    gnutls_global_set_log_function(tls_log);
    gnutls_global_set_log_level(5);
  }
  auto creds = std::make_shared<TlsCreds>();
  if (int rv = gnutls_certificate_allocate_credentials(&creds->cred); rv != 0)
    return fail(tls_error("failed to allocate TLS credentials", rv));
  if (int rv = gnutls_priority_init(&creds->priority, kPriority, nullptr); rv != 0)
    return fail(tls_error("failed to set TLS priorities", rv));
  return creds;
}

}  // namespace

Result<std::shared_ptr<TlsCreds>> TlsCreds::client(const Identity& identity) {
  VESSIQ_TRY_ASSIGN(auto creds, base_creds());
  // Only the first certificate of the PEM text is the trust root.
  gnutls_x509_crt_t crt;
  gnutls_x509_crt_init(&crt);
  const gnutls_datum_t pem{reinterpret_cast<unsigned char*>(const_cast<char*>(identity.cert_pem.data())),
                           static_cast<unsigned>(identity.cert_pem.size())};
  int rv = gnutls_x509_crt_import(crt, &pem, GNUTLS_X509_FMT_PEM);
  if (rv != 0) {
    gnutls_x509_crt_deinit(crt);
    return fail(tls_error("the shared certificate holds no usable certificate", rv));
  }
  rv = gnutls_certificate_set_x509_trust(creds->cred, &crt, 1);
  gnutls_x509_crt_deinit(crt);
  if (rv != 1)
    return fail(tls_error("the shared certificate cannot serve as trust root",
                          rv < 0 ? rv : GNUTLS_E_NO_CERTIFICATE_FOUND));
  return creds;
}

Result<std::shared_ptr<TlsCreds>> TlsCreds::server(const Identity& identity) {
  VESSIQ_TRY_ASSIGN(auto creds, base_creds());
  const gnutls_datum_t cert{reinterpret_cast<unsigned char*>(const_cast<char*>(identity.cert_pem.data())),
                            static_cast<unsigned>(identity.cert_pem.size())};
  const gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>(identity.key_pem.data())),
                           static_cast<unsigned>(identity.key_pem.size())};
  if (int rv =
          gnutls_certificate_set_x509_key_mem2(creds->cred, &cert, &key, GNUTLS_X509_FMT_PEM, nullptr, 0);
      rv < 0)
    return fail(tls_error("failed to load the TLS certificate and key", rv));
  return creds;
}

// ---- ngtcp2 callbacks ------------------------------------------------------------------------------------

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
    if (c.server_core_)
      c.server_core_->add_cid(*cid, c.shared_from_this());
    return 0;
  }

  static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    ConnCore& c = self(user_data);
    if (c.server_core_)
      c.server_core_->remove_cid(*cid);
    return 0;
  }

  static int handshake_completed(ngtcp2_conn*, void* user_data) {
    ConnCore& c = self(user_data);
    c.handshake_done_ = true;
    if (c.server_)
      c.confirmed_ = true;  // a server's handshake is confirmed once it completes (RFC 9001, 4.1.2)
    c.waiters_.wake_all();
    if (c.server_ && c.server_core_) {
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
      if (!stream->blocks.empty() && stream->blocks.back().size() + len <= kMaxCoalescedBlock)
        stream->blocks.back().append(reinterpret_cast<const char*>(data), len);
      else
        stream->blocks.emplace_back(reinterpret_cast<const char*>(data), len);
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
    s.acked_offset = std::max(s.acked_offset, offset + datalen);
    const std::uint64_t base = s.base_offset;
    while (!s.chunks.empty() && s.base_offset + s.chunks.front().size() <= s.acked_offset) {
      s.base_offset += s.chunks.front().size();
      if (s.keep_spare && s.spare.size() < StreamCore::kMaxSpare)
        s.spare.push_back(std::move(s.chunks.front()));
      s.chunks.pop_front();
      if (s.send_index > 0)
        --s.send_index;
    }
    c.send_freed_locked(s.base_offset - base);
    if (s.fin_sent) {
      // A zero-length acknowledgement is always the frame that carried the finish; otherwise the frame that
      // ended at the final size carried it when the finish went out with the last byte.
      if (datalen == 0 || (offset + datalen == s.write_offset && s.fin_with_last_byte))
        s.fin_frame_acked = true;
      if (s.fin_frame_acked && s.acked_offset >= s.write_offset)
        s.fin_acked = true;
    }
    // A writer waiting for room is woken once a quarter of the buffer is free, not on every acknowledgement.
    const std::size_t limit = c.settings_.max_stream_send_buffer;
    if (!s.waiters.empty() && (s.fin_acked || s.buffered() + limit / 4 <= limit))
      s.waiters.wake_all();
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
      stream->blocks.clear();
      stream->waiters.wake_all();
    }
    return 0;
  }

  static int handshake_confirmed(ngtcp2_conn*, void* user_data) {
    self(user_data).confirmed_ = true;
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

void ConnCore::fill_params(ngtcp2_transport_params& params) const {
  ngtcp2_transport_params_default(&params);
  params.initial_max_data = settings_.max_data;
  params.initial_max_stream_data_bidi_local = settings_.max_stream_data_local;
  params.initial_max_stream_data_bidi_remote = settings_.max_stream_data_remote;
  params.initial_max_stream_data_uni = settings_.max_stream_data_remote;
  params.initial_max_streams_bidi = settings_.max_streams_bidi;
  params.initial_max_streams_uni = settings_.max_streams_uni;
  params.max_idle_timeout = to_ngtcp2(settings_.idle_timeout);
  params.active_connection_id_limit = 7;
  params.max_udp_payload_size = datagram_size_;
  // DATAGRAM frames are the size probes (see `send_probe_locked`).
  params.max_datagram_frame_size = datagram_size_;
}

ngtcp2_settings ConnCore::make_settings() const {
  ngtcp2_settings s;
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ts();
  s.initial_rtt = to_ngtcp2(settings_.initial_rtt);
  s.handshake_timeout = to_ngtcp2(settings_.handshake_timeout);
  // Datagrams follow the link's MTU, as TCP's segments do. ngtcp2 probes the path only up to 1,452 bytes, so
  // on a larger link (loopback, jumbo frames) ngtcp2 fills whatever room `flush` gives it, and `flush` gives
  // more than 1,452 bytes only once a probe of the larger size was acknowledged. A peer announces its own
  // limit in its transport parameters and ngtcp2 keeps below it.
  if (datagram_size_ > kCommonPayload) {
    s.max_tx_udp_payload_size = datagram_size_;
    s.no_tx_udp_payload_size_shaping = 1;
    s.no_pmtud = 1;
  }
  // VESSIQ_QUIC_DEBUG=1 prints ngtcp2's own log to standard error.
  if (const char* debug = std::getenv("VESSIQ_QUIC_DEBUG"); debug != nullptr && *debug == '1')
    s.log_printf = debug_log;
  return s;
}

// ---- construction ----------------------------------------------------------------------------------------

ConnCore::ConnCore(const rt::Executor& executor, Settings settings, bool server)
    : lease_(settings.own_io_context ? rt::lease_io_context(executor) : rt::IoLease()),
      executor_(settings.own_io_context ? lease_.executor() : io_executor_for(executor)),
      strand_(asio::make_strand(executor_)),
      settings_(std::move(settings)),
      server_(server),
      timer_(strand_),
      retry_timer_(strand_) {
  conn_ref_.get_conn = get_conn;
}

ConnCore::~ConnCore() {
  if (conn_ != nullptr)
    ngtcp2_conn_del(conn_);
  if (session_ != nullptr)
    gnutls_deinit(session_);
}

Result<void> ConnCore::init_tls_session(bool server) {
  const unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA;
  if (int rv = gnutls_init(&session_, flags); rv != 0)
    return fail(tls_error("failed to start TLS", rv));
  gnutls_priority_set(session_, tls_->priority);
  const int configured = server ? ngtcp2_crypto_gnutls_configure_server_session(session_)
                                : ngtcp2_crypto_gnutls_configure_client_session(session_);
  if (configured != 0)
    return fail(make_error(Errc::tls, "failed to configure the TLS session for QUIC"));
  gnutls_session_set_ptr(session_, &conn_ref_);
  gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, tls_->cred);
  const gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(settings_.alpn.data())),
                            static_cast<unsigned>(settings_.alpn.size())};
  gnutls_alpn_set_protocols(session_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  return {};
}

Result<void> ConnCore::init_tls_client(const std::string& server_name) {
  VESSIQ_TRY(init_tls_session(false));
  gnutls_server_name_set(session_, GNUTLS_NAME_DNS, server_name.data(), server_name.size());
  gnutls_session_set_verify_cert(session_, server_name.c_str(), 0);
  return {};
}

Result<void> ConnCore::init_tls_server() {
  VESSIQ_TRY(init_tls_session(true));
  gnutls_handshake_set_hook_function(session_, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, alpn_hook);
  return {};
}

Result<std::shared_ptr<ConnCore>> ConnCore::make_client(const rt::Executor& executor,
                                                        const Identity& identity, const SocketAddr& address,
                                                        const Settings& settings) {
  auto core = std::make_shared<ConnCore>(executor, settings, false);
  VESSIQ_TRY_ASSIGN(core->tls_, TlsCreds::client(identity));
  if (!address.address().is_v4())
    return fail(make_error(
        Errc::io, fmt::format("cannot reach {} from an IPv4 socket", address.address().to_string())));
  sockaddr_in bind{};
  bind.sin_family = AF_INET;
  bind.sin_addr.s_addr = htonl(settings.bind_address.to_uint());
  VESSIQ_TRY_ASSIGN(core->fd_, open_udp_socket(bind, settings.socket_buffer));
  asio::error_code ec;
  core->socket_ = std::make_unique<asio::ip::udp::socket>(core->strand_);
  core->socket_->assign(asio::ip::udp::v4(), core->fd_, ec);
  if (ec) {
    ::close(core->fd_);
    return fail(Error::from_code(ec).context("failed to register UDP socket"));
  }
  socklen_t len = sizeof core->local_addr_;
  ::getsockname(core->fd_, reinterpret_cast<sockaddr*>(&core->local_addr_), &len);
  std::memcpy(&core->remote_addr_, address.data(), address.size());
  core->path_.local = {reinterpret_cast<sockaddr*>(&core->local_addr_), len};
  core->path_.remote = {reinterpret_cast<sockaddr*>(&core->remote_addr_),
                        static_cast<ngtcp2_socklen>(address.size())};
  core->datagram_size_ =
      link_payload_size(address.data(), static_cast<socklen_t>(address.size()), settings.max_udp_payload);
  core->tx_size_ = std::min(core->datagram_size_, kCommonPayload);

  VESSIQ_TRY(core->init_tls_client(settings.server_name));
  const ngtcp2_cid dcid = random_cid();
  const ngtcp2_cid scid = random_cid();
  const ngtcp2_callbacks cb = core->callbacks();
  const ngtcp2_settings s = core->make_settings();
  ngtcp2_transport_params params;
  core->fill_params(params);
  if (int rv = ngtcp2_conn_client_new(&core->conn_, &dcid, &scid, &core->path_, NGTCP2_PROTO_VER_V1, &cb, &s,
                                      &params, nullptr, core.get());
      rv != 0)
    return fail(
        make_error(Errc::transport, fmt::format("failed to create connection: {}", ngtcp2_strerror(rv))));
  ngtcp2_conn_set_tls_native_handle(core->conn_, core->session_);
  core->conn_ref_.user_data = core->conn_;
  return core;
}

Result<std::shared_ptr<ConnCore>> ConnCore::make_server(std::shared_ptr<ServerCore> server,
                                                        const ngtcp2_pkt_hd& hd, const ngtcp2_path& path,
                                                        const ngtcp2_cid& scid,
                                                        const ngtcp2_cid* original_dcid) {
  auto core = std::make_shared<ConnCore>(server->executor_, server->settings_, true);
  core->tls_ = server->tls_;
  core->fd_ = server->fd_;
  core->server_core_ = std::move(server);
  std::memcpy(&core->local_addr_, path.local.addr, path.local.addrlen);
  std::memcpy(&core->remote_addr_, path.remote.addr, path.remote.addrlen);
  core->path_.local = {reinterpret_cast<sockaddr*>(&core->local_addr_), path.local.addrlen};
  core->path_.remote = {reinterpret_cast<sockaddr*>(&core->remote_addr_), path.remote.addrlen};
  core->datagram_size_ =
      link_payload_size(path.remote.addr, path.remote.addrlen, core->settings_.max_udp_payload);
  core->tx_size_ = std::min(core->datagram_size_, kCommonPayload);
  VESSIQ_TRY(core->init_tls_server());
  const ngtcp2_callbacks cb = core->callbacks();
  ngtcp2_settings s = core->make_settings();
  ngtcp2_transport_params params;
  core->fill_params(params);
  params.original_dcid = hd.dcid;
  if (original_dcid != nullptr) {
    // The client proved its address with a Retry token: the Initial's destination is the Retry's source.
    params.original_dcid = *original_dcid;
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
    s.token = hd.token;
  }
  params.stateless_reset_token_present = 1;
  gnutls_rnd(GNUTLS_RND_RANDOM, params.stateless_reset_token, sizeof params.stateless_reset_token);
  if (int rv = ngtcp2_conn_server_new(&core->conn_, &hd.scid, &scid, &core->path_, hd.version, &cb, &s,
                                      &params, nullptr, core.get());
      rv != 0)
    return fail(
        make_error(Errc::transport, fmt::format("failed to create connection: {}", ngtcp2_strerror(rv))));
  ngtcp2_conn_set_tls_native_handle(core->conn_, core->session_);
  core->conn_ref_.user_data = core->conn_;
  return core;
}

Connection ConnCore::make_connection(std::shared_ptr<ConnCore> core) {
  Connection connection;
  connection.ref_ = std::make_shared<AppRef>(core);
  connection.core_ = std::move(core);
  return connection;
}

void ConnCore::start() {
  asio::post(strand_, [self = shared_from_this()] {
    self->receive_loop();
    self->flush();
  });
}

// ---- strand side -----------------------------------------------------------------------------------------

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
  bool drained = false;
  for (int i = 0; i < 32; ++i) {
    Datagrams info;
    const int err = receive(fd_, rxbuf_.data(), rxbuf_.size(), info);
    if (err == EAGAIN || err == EWOULDBLOCK) {
      drained = true;
      break;
    }
    if (err != 0)
      break;  // an ICMP error report and the like; QUIC's timers deal with an unreachable peer
    if (info.from_len != path_.remote.addrlen || std::memcmp(&info.from, &remote_addr_, info.from_len) != 0)
      continue;
    std::lock_guard lock(mu_);
    read_packets_locked(rxbuf_.data(), info.len, info.segment, path_);
    if (closed_)
      return;
  }
  {
    // Readers are woken once per pass over the socket: each wake hands a task to another thread.
    std::lock_guard lock(mu_);
    wake_readers_locked();
  }
  flush();
  if (drained)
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
    const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data + off, std::min(segment, len - off), ts);
    if (rv != 0 && rv != NGTCP2_ERR_DISCARD_PKT)
      handle_liberr_locked(rv);
  }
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
  ngtcp2_path_storage ps, prev_ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_path_storage_zero(&prev_ps);
  std::size_t bufpos = 0, gsolen = 0, pktcnt = 0, bursts = 0;
  ngtcp2_tstamp ts = now_ts();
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
  // Handshake datagrams are padded to the room they are written into, so they too stay at the common size.
  const std::size_t max_udp = std::min(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_), tx_size_);
  const std::size_t max_pktcnt = std::max<std::size_t>(
      1, std::min(kMaxBurstBytes / max_udp, ngtcp2_conn_get_send_quantum(conn_) / max_udp));
  std::array<ngtcp2_vec, 16> vecs;

  auto send_burst_unlocked = [&](std::size_t len) {
    lock.unlock();
    const bool ok = send_now(txbuf_.data(), len, gsolen, prev_ps.path);
    lock.lock();
    return ok && !closed_;
  };

  for (;;) {
    std::shared_ptr<StreamCore> stream;
    std::int64_t stream_id = -1;
    std::size_t vcnt = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (!sendq_.empty()) {
      stream = sendq_.front();
      const bool has_data = stream->sent_offset < stream->write_offset;
      if (!has_data || ngtcp2_conn_get_max_data_left(conn_) > 0) {
        stream_id = stream->id;
        std::size_t idx = stream->send_index, pos = stream->send_pos;
        std::uint64_t total = 0;
        while (vcnt < vecs.size() && idx < stream->chunks.size()) {
          const std::string& chunk = stream->chunks[idx];
          vecs[vcnt].base = reinterpret_cast<std::uint8_t*>(const_cast<char*>(chunk.data())) + pos;
          vecs[vcnt].len = chunk.size() - pos;
          total += vecs[vcnt].len;
          ++vcnt;
          ++idx;
          pos = 0;
        }
        if (stream->fin_requested && !stream->fin_sent && stream->sent_offset + total == stream->write_offset)
          flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      } else {
        stream.reset();
      }
    }

    ngtcp2_ssize ndatalen = -1;
    ngtcp2_pkt_info pi{};
    const ngtcp2_ssize nwrite =
        ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, txbuf_.data() + bufpos, max_udp, &ndatalen, flags,
                                  stream_id, vecs.data(), vcnt, ts);
    auto account = [&] {
      if (!stream || ndatalen < 0)
        return;
      StreamCore& s = *stream;
      std::size_t n = static_cast<std::size_t>(ndatalen);
      s.sent_offset += n;
      while (n > 0) {
        const std::size_t left = s.chunks[s.send_index].size() - s.send_pos;
        if (n < left) {
          s.send_pos += n;
          n = 0;
        } else {
          n -= left;
          ++s.send_index;
          s.send_pos = 0;
        }
      }
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s.sent_offset == s.write_offset) {
        s.fin_sent = true;
        s.fin_with_last_byte = ndatalen > 0;
      }
      sendq_.pop_front();
      if (s.send_pending() && !s.blocked)
        sendq_.push_back(stream);  // round robin between streams
      else
        s.in_sendq = false;
    };
    auto drop_stream = [&] {
      sendq_.pop_front();
      stream->in_sendq = false;
    };

    if (nwrite < 0) {
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        stream->blocked = true;
        drop_stream();
        continue;
      }
      if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // The peer stopped reading (ngtcp2 answered its STOP_SENDING with a reset), or the stream is gone.
        if (!stream->send_error && !stream->fin_acked) {
          stream->send_error = make_error(Errc::stream_stopped, "stream stopped by the peer");
          drop_unsent_locked(*stream);
          stream->waiters.wake_all();
        }
        drop_stream();
        continue;
      }
      if (nwrite == NGTCP2_ERR_WRITE_MORE) {
        account();
        continue;
      }
      handle_liberr_locked(static_cast<int>(nwrite));
      return;
    }
    account();

    if (nwrite == 0) {
      if (bufpos > 0)
        send_burst_unlocked(bufpos);
      ngtcp2_conn_update_pkt_tx_time(conn_, ts);
      break;
    }

    if (pktcnt == 0) {
      ngtcp2_path_copy(&prev_ps.path, &ps.path);
      gsolen = static_cast<std::size_t>(nwrite);
    } else if (!ngtcp2_path_eq(&prev_ps.path, &ps.path) || static_cast<std::size_t>(nwrite) > gsolen) {
      // This packet cannot join the burst: send the burst, then start a new one with this packet.
      if (!send_burst_unlocked(bufpos))
        return;
      std::memmove(txbuf_.data(), txbuf_.data() + bufpos, static_cast<std::size_t>(nwrite));
      bufpos = 0;
      pktcnt = 0;
      ngtcp2_path_copy(&prev_ps.path, &ps.path);
      gsolen = static_cast<std::size_t>(nwrite);
    }
    bufpos += static_cast<std::size_t>(nwrite);
    ++pktcnt;
    if (pktcnt == max_pktcnt || static_cast<std::size_t>(nwrite) < gsolen ||
        bufpos + max_udp > txbuf_.size()) {
      const bool ok = send_burst_unlocked(bufpos);
      ngtcp2_conn_update_pkt_tx_time(conn_, ts);
      if (!ok || closed_)
        break;
      if (++bursts == kBurstsPerFlush) {
        // Let received packets in before the next bursts.
        asio::post(strand_, [self = shared_from_this()] { self->flush(); });
        break;
      }
      bufpos = 0;
      pktcnt = 0;
      ts = now_ts();
    }
  }
  lock.unlock();
  update_timer();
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
  {
    std::lock_guard lock(mu_);
    if (closed_)
      return;
    expiry = ngtcp2_conn_get_expiry(conn_);
  }
  if (expiry == UINT64_MAX)
    return;  // an armed timer that fires early finds nothing due and re-arms
  // Re-arming costs a system call, so only an expiry well before the armed one re-arms.
  if (armed_ != UINT64_MAX && expiry + kTimerSlack >= armed_)
    return;
  armed_ = expiry;
  const ngtcp2_tstamp now = now_ts();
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

void ConnCore::teardown() {
  timer_.cancel();
  retry_timer_.cancel();
  pending_tx_.clear();
  if (socket_) {
    asio::error_code ec;
    socket_->close(ec);
  }
  if (server_core_)
    server_core_->remove_conn(this);
  std::lock_guard lock(mu_);
  streams_.clear();
  sendq_.clear();
  // Streams the peer opened but the application has not accepted yet stay: their data arrived before the
  // close and `accept_bi` still hands them out.
}

// ---- under the mutex
// ---------------------------------------------------------------------------------------

void ConnCore::wake_readers_locked() {
  for (auto& stream : wake_list_) {
    stream->wake_pending = false;
    stream->waiters.wake_all();
  }
  wake_list_.clear();
}

std::shared_ptr<StreamCore> ConnCore::find_stream(std::int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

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

void ConnCore::note_streams_locked() {
  const bool open = !streams_.empty();
  if (server_core_ && open != streams_open_) {
    streams_open_ = open;
    server_core_->set_streams_open(this, open);
  }
}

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

void ConnCore::wake_all_locked() {
  wake_readers_locked();
  waiters_.wake_all();
  for (auto& [id, stream] : streams_)
    stream->waiters.wake_all();
  for (auto& stream : incoming_)
    stream->waiters.wake_all();
}

void ConnCore::handle_liberr_locked(int liberr) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  switch (liberr) {
    case NGTCP2_ERR_DRAINING:
    case NGTCP2_ERR_CLOSING: {
      ngtcp2_connection_close_error peer;
      ngtcp2_conn_get_connection_close_error(conn_, &peer);
      const std::string reason(reinterpret_cast<const char*>(peer.reason), peer.reason ? peer.reasonlen : 0);
      if (peer.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
        close_locked(
            make_error(Errc::application_closed,
                       peer.error_code == 0
                           ? std::string("connection closed by the peer")
                           : fmt::format("connection closed by the peer with code {}", peer.error_code)),
            nullptr);
      } else if ((peer.error_code & ~std::uint64_t{0xff}) == NGTCP2_CRYPTO_ERROR) {
        close_locked(
            make_error(Errc::tls, fmt::format("TLS handshake failed: the peer sent alert \"{}\"",
                                              alert_name(static_cast<unsigned>(peer.error_code & 0xff)))),
            nullptr);
      } else {
        close_locked(
            make_error(Errc::transport, fmt::format("connection closed by the peer with transport error "
                                                    "0x{:x}{}{}",
                                                    peer.error_code, reason.empty() ? "" : ": ", reason)),
            nullptr);
      }
      return;
    }
    case NGTCP2_ERR_IDLE_CLOSE:
      close_locked(make_error(Errc::timed_out, "connection idle time-out"), nullptr);
      return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      close_locked(make_error(Errc::timed_out, "handshake timed out"), nullptr);
      return;
    case NGTCP2_ERR_DROP_CONN:
      close_locked(make_error(Errc::transport, "connection dropped"), nullptr);
      return;
    case NGTCP2_ERR_CRYPTO: {
      const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
      std::string text;
      const unsigned status = gnutls_session_get_verify_cert_status(session_);
      if (status != 0) {
        gnutls_datum_t out{};
        gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0);
        text = fmt::format("TLS handshake failed: certificate refused: {}",
                           std::string(reinterpret_cast<const char*>(out.data), out.size));
        gnutls_free(out.data);
      } else if (int tls_err = ngtcp2_conn_get_tls_error(conn_); tls_err != 0) {
        text = fmt::format("TLS handshake failed: {}", gnutls_strerror(tls_err));
      } else {
        text = fmt::format("TLS handshake failed: alert \"{}\"", alert_name(alert));
      }
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
      close_locked(make_error(Errc::tls, std::move(text)), &ccerr);
      return;
    }
    default:
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
      close_locked(make_error(Errc::transport, fmt::format("transport error: {}", ngtcp2_strerror(liberr))),
                   &ccerr);
      return;
  }
}

void ConnCore::close_locked(Error reason, const ngtcp2_connection_close_error* ccerr) {
  if (closed_)
    return;
  closed_ = true;
  error_ = std::move(reason);
  // A server connection whose client Initial has not been read yet has no keys to protect a close with
  // (ngtcp2 0.12 aborts on one admitted with a Retry token): the client's own timers end its attempt.
  const bool can_write = !server_ || initial_keys_;
  if (ccerr != nullptr && conn_ != nullptr && can_write && !ngtcp2_conn_is_in_closing_period(conn_) &&
      !ngtcp2_conn_is_in_draining_period(conn_)) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> buf;
    const ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), ccerr, now_ts());
    if (n > 0) {
      const in_addr* local = nullptr;
      if (server_ && path_.local.addr->sa_family == AF_INET)
        local = &reinterpret_cast<const sockaddr_in*>(path_.local.addr)->sin_addr;
      send_burst(fd_, ps.path.remote.addr, ps.path.remote.addrlen, local, buf.data(),
                 static_cast<std::size_t>(n), static_cast<std::size_t>(n));
    }
  }
  wake_all_locked();
  asio::post(strand_, [self = shared_from_this()] { self->teardown(); });
}

Result<void> ConnCore::check_open_locked() const {
  if (closed_)
    return fail(*error_);
  return {};
}

// ---- application side
// --------------------------------------------------------------------------------------

rt::Task<Result<void>> ConnCore::wait_handshake() {
  auto self = shared_from_this();
  for (;;) {
    co_await rt::detail::throw_if_cancelled();
    {
      std::lock_guard lock(mu_);
      if (closed_)
        co_return fail(*error_);
      if (handshake_done_)
        co_return Result<void>{};
    }
    co_await rt::detail::async_wait(
        self, mu_, waiters_, 0, [this] { return closed_ || handshake_done_; }, [] {}, asio::use_awaitable);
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

rt::Task<Result<Stream>> ConnCore::open_bi(std::shared_ptr<AppRef> ref) {
  auto self = shared_from_this();
  for (;;) {
    co_await rt::detail::throw_if_cancelled();
    {
      std::lock_guard lock(mu_);
      VESSIQ_CO_TRY(check_open_locked());
      if (ngtcp2_conn_get_streams_bidi_left(conn_) > 0) {
        std::int64_t id = -1;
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
      VESSIQ_CO_TRY(check_open_locked());
    }
    co_await rt::detail::async_wait(
        self, mu_, waiters_, 0, [this] { return closed_ || !incoming_.empty(); }, [] {}, asio::use_awaitable);
  }
}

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
        if (done == 0 && take == total)
          stream->chunks.push_back(std::move(bytes));
        else
          stream->chunks.push_back(bytes.substr(done, take));
        stream->write_offset += take;
        send_buffered_ += take;
        done += take;
        enqueue_send_locked(stream);
        if (done == total)
          co_return Result<void>{};
        continue;
      }
    }
    co_await rt::detail::async_wait(
        self, mu_, stream->waiters, 0,
        [this, &stream] { return closed_ || stream->send_error || send_room_locked(*stream) > 0; }, [] {},
        asio::use_awaitable);
  }
}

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

void ConnCore::give_credit_locked(StreamCore& stream, std::uint64_t bytes) {
  if (closed_ || bytes == 0)
    return;
  // Flow-control credit goes back as the application consumes the bytes. ngtcp2 announces it once half a
  // window is due, so a flush is asked for every quarter window consumed, not on every read. A stream that
  // ngtcp2 has forgotten needs no more credit, but the connection's window still gets the bytes back.
  if (!stream.closed)
    ngtcp2_conn_extend_max_stream_offset(conn_, stream.id, bytes);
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
  std::size_t keep = stream.send_index;
  if (stream.send_pos > 0) {
    stream.chunks[keep].resize(stream.send_pos);
    ++keep;
  }
  stream.chunks.erase(stream.chunks.begin() + static_cast<std::ptrdiff_t>(keep), stream.chunks.end());
  stream.send_index = keep;
  stream.send_pos = 0;
  const std::uint64_t unsent = stream.write_offset - stream.sent_offset;
  stream.write_offset = stream.sent_offset;
  send_freed_locked(unsent);
}

void ConnCore::drop_send_data_locked(StreamCore& stream) {
  const std::uint64_t dropped = stream.buffered();
  stream.chunks.clear();
  stream.base_offset = stream.write_offset;
  stream.send_index = stream.send_pos = 0;
  send_freed_locked(dropped);
}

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
    enqueue_send_locked(find_stream(stream.id));
  }
}

void ConnCore::release_recv(StreamCore& stream) {
  std::lock_guard lock(mu_);
  stream.recv_released = true;
  const std::size_t unread = [&] {
    std::size_t n = 0;
    for (auto& block : stream.blocks)
      n += block.size();
    return n;
  }();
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
  if (!stream.fin_received && !stream.recv_error) {
    ngtcp2_conn_shutdown_stream_read(conn_, stream.id, 0);
    request_flush_locked();
  }
}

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
  request_flush_locked();
  return {};
}

SocketAddr ConnCore::remote_address() {
  std::lock_guard lock(mu_);
  return to_endpoint(ngtcp2_conn_get_path(conn_)->remote);
}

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

void ConnCore::close(std::uint64_t code, Error reason) {
  std::lock_guard lock(mu_);
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(&ccerr, code, nullptr, 0);
  // Before the handshake completed an application close is sent as a transport close (QUIC's rule).
  close_locked(std::move(reason), &ccerr);
}

rt::Task<Error> ConnCore::closed() {
  auto self = shared_from_this();
  for (;;) {
    co_await rt::detail::throw_if_cancelled();
    {
      std::lock_guard lock(mu_);
      if (closed_)
        co_return *error_;
    }
    co_await rt::detail::async_wait(
        self, mu_, waiters_, 0, [this] { return closed_; }, [] {}, asio::use_awaitable);
  }
}

AppRef::~AppRef() {
  if (core)
    core->close(0, make_error(Errc::locally_closed, "connection closed locally"));
}

}  // namespace vessiq::quic::detail
