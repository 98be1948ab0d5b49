// A connection's making: its ngtcp2 settings and transport parameters, the client's and the server's
// construction, and its teardown.

#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <unistd.h>

#include <algorithm>
#include <asio/post.hpp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

#include "quic/detail.hpp"

namespace vessiq::quic::detail {

namespace {

// The payload size every path is assumed to carry; more only after a probe of that size was acknowledged.
constexpr std::size_t kCommonPayload = NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE;
// Packets received before an acknowledgement goes at once (ngtcp2's default is 2); fewer wait for the ack
// delay. A bulk transfer's receiver sends, and its sender reads, half the acknowledgements. Kept well below
// the congestion window a lossy link leaves (about 12 packets at 1 % loss): a window below it waits for the
// delay.
constexpr std::size_t kAckThreshold = 4;

ngtcp2_cid random_cid() {
  ngtcp2_cid cid;
  cid.datalen = kCidLen;
  random_bytes(cid.data, kCidLen);
  return cid;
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

ngtcp2_duration to_ngtcp2(Duration d) {
  return static_cast<ngtcp2_duration>(d.count());
}

void random_bytes(std::uint8_t* out, std::size_t n) {
  gnutls_rnd(GNUTLS_RND_NONCE, out, n);
}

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
  s.ack_thresh = kAckThreshold;
  // Datagrams follow the link's MTU, as TCP's segments do. ngtcp2 probes the path only up to 1,452 bytes: on
  // a link that carries no more, its probes find the size (up to the link's) and its other packets keep to
  // the size probed so far. On a larger link (loopback, jumbo frames) ngtcp2 fills whatever room `flush`
  // gives it, and `flush` gives more than 1,452 bytes only once a probe of the larger size was acknowledged.
  // A peer announces its own limit in its transport parameters and ngtcp2 keeps below it.
  s.max_tx_udp_payload_size = datagram_size_;
  if (datagram_size_ > kCommonPayload) {
    s.no_tx_udp_payload_size_shaping = 1;
    s.no_pmtud = 1;
  }
  // VESSIQ_QUIC_DEBUG=1 prints ngtcp2's own log to standard error.
  if (const char* debug = std::getenv("VESSIQ_QUIC_DEBUG"); debug != nullptr && *debug == '1')
    s.log_printf = debug_log;
  return s;
}

ConnCore::ConnCore(const rt::Executor& executor, Settings settings, bool server)
    : lease_(settings.own_io_context ? rt::lease_io_context(executor) : rt::IoLease()),
      executor_(io_executor_for(settings.own_io_context ? lease_.executor() : executor)),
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
  core->own_cids_.push_back(scid);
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

void ConnCore::teardown() {
  timer_.cancel();
  retry_timer_.cancel();
  pending_tx_.clear();
  if (socket_) {
    asio::error_code ec;
    socket_->close(ec);
    if (server_core_)
      server_core_->own_sockets_.fetch_sub(1);
  }
  if (server_core_)
    server_core_->remove_conn(this);
  std::lock_guard lock(mu_);
  streams_.clear();
  sendq_.clear();
  // Streams the peer opened but the application has not accepted yet stay: their data arrived before the
  // close and `accept_bi` still hands them out.
}

}  // namespace vessiq::quic::detail
