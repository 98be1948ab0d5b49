/*
 * Receives the datagrams of one UDP socket on a strand, finds the connection for each by its
 * destination connection ID and posts them to that connection's own strand. A packet with an
 * unknown ID goes through admission, which enforces the connection limits, may answer with a
 * Retry, and otherwise creates and registers a connection. `open` must succeed before `start`;
 * from then on the receive loop and the sweep timer re-arm themselves until `close`. Connections
 * report back from other threads, so `mu_` guards the tables, counters and accept queue they
 * share. A connection's mutex may be held when `mu_` is taken, so the reverse order could
 * deadlock.
 */
#include <unistd.h>

#include <algorithm>
#include <asio/post.hpp>
#include <cstring>

#include "quic/detail.hpp"

namespace vessiq::quic::detail {

namespace {

// Connection IDs are arbitrary bytes and may contain zeros, so the key takes its length
// explicitly.
std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

// How long a Retry token proves the client's address.
constexpr ngtcp2_duration kRetryTokenLifetime = 10 * NGTCP2_SECONDS;

// Needs an IPv4 address, which `open` ensures by refusing others. The result stays in network byte
// order and serves only as a key to compare.
std::uint32_t ipv4_of(const ngtcp2_addr& addr) {
  return reinterpret_cast<const sockaddr_in*>(addr.addr)->sin_addr.s_addr;
}

// How often per `Settings::streamless_timeout` the server looks for connections to close.
constexpr int kSweepsPerTimeout = 4;
constexpr auto kMinSweepPeriod = std::chrono::milliseconds(10);

}  // namespace

ServerCore::ServerCore(const rt::Executor& executor, Settings settings)
    : executor_(io_executor_for(executor)),
      strand_(asio::make_strand(executor_)),
      settings_(std::move(settings)),
      sweep_timer_(strand_) {
  // Unbounded, so `deliver` can queue a connection without waiting while locks are held.
  auto [tx, rx] = rt::unbounded_channel<Connection>();
  accept_tx_.emplace(std::move(tx));
  accept_rx_.emplace(std::move(rx));
}

ServerCore::~ServerCore() = default;

Result<void> ServerCore::open(const Identity& identity, const SocketAddr& address) {
  VESSIQ_TRY_ASSIGN(tls_, TlsCreds::server(identity));
  // Retry tokens are made and verified with this random key, so a token issued before a restart no
  // longer verifies.
  gnutls_rnd(GNUTLS_RND_KEY, token_secret_.data(), token_secret_.size());
  if (!address.address().is_v4())
    return fail(make_error(Errc::io, "the server listens on IPv4 addresses only"));
  sockaddr_in bind{};
  std::memcpy(&bind, address.data(), sizeof bind);
  VESSIQ_TRY_ASSIGN(fd_, open_udp_socket(bind, settings_.socket_buffer));
  socket_ = std::make_unique<asio::ip::udp::socket>(strand_);
  asio::error_code ec;
  // Once this succeeds `socket_` owns the descriptor; on failure it must be closed by hand. `fd_`
  // stays in use for the direct receive and send calls.
  socket_->assign(asio::ip::udp::v4(), fd_, ec);
  if (ec) {
    ::close(fd_);
    return fail(Error::from_code(ec).context("failed to register UDP socket"));
  }
  local_ = socket_->local_endpoint(ec);
  port_shared_ = bind.sin_addr.s_addr == htonl(INADDR_ANY) && share_port(fd_);
  return {};
}

// The handlers hold a shared reference, so the server outlives its handle until `close` cancels
// them. If `close` comes after the check below, its cancellation is queued behind this handler on
// the strand and still finds the wait.
void ServerCore::start() {
  asio::post(strand_, [self = shared_from_this()] {
    {
      std::lock_guard lock(self->mu_);
      if (self->closed_)
        return;
    }
    self->socket_->async_wait(asio::ip::udp::socket::wait_read, [self](const std::error_code& ec) {
      if (!ec)
        self->on_readable();
    });
    self->arm_sweep();
  });
}

void ServerCore::close() {
  std::unordered_map<std::string, std::shared_ptr<ConnCore>> conns;
  {
    std::lock_guard lock(mu_);
    if (closed_)
      return;
    closed_ = true;
    // Swapped out so that the connections are closed without `mu_`, which their callbacks take.
    // One with several IDs is visited once for each.
    conns.swap(cids_);
    accept_tx_.reset();  // accept() yields nothing once the queue is drained
  }
  for (auto& [cid, conn] : conns)
    conn->close(0, make_error(Errc::locally_closed, "server closed"));
  // Stop receiving but keep the socket open: connections on other strands may still send on it. It closes
  // with the last owner (the server handle and every connection hold one).
  asio::post(strand_, [self = shared_from_this()] {
    asio::error_code ec;
    self->socket_->cancel(ec);
    self->sweep_timer_.cancel();
  });
}

void ServerCore::arm_sweep() {
  // With the default 30 s a sweep runs every 7.5 s, so an unused connection closes after 30 to
  // about 37.5 s. The minimum keeps a tiny or zero time-out from making the timer spin.
  const auto period = std::max<Duration>(settings_.streamless_timeout / kSweepsPerTimeout, kMinSweepPeriod);
  sweep_timer_.expires_after(period);
  sweep_timer_.async_wait([self = shared_from_this()](const std::error_code& ec) {
    if (!ec)
      self->sweep();
  });
}

void ServerCore::sweep() {
  const ngtcp2_tstamp now = now_ts();
  // ngtcp2 timestamps and `Duration` both count nanoseconds, so the two compare directly.
  const auto timeout = static_cast<ngtcp2_tstamp>(settings_.streamless_timeout.count());
  std::vector<std::shared_ptr<ConnCore>> unused;
  {
    std::lock_guard lock(mu_);
    if (closed_)
      return;
    for (auto it = conns_.begin(); it != conns_.end();) {
      const Admitted& a = it->second;
      auto conn = a.conn.lock();
      // `idle_since` means something only once the handshake is done and no stream is open, hence
      // the flags come first.
      if (conn && !a.pending && !a.streams && a.idle_since + timeout <= now) {
        unused.push_back(std::move(conn));
        // Erasing invalidates only the erased iterator, so `it` moves on before the call. The slot
        // is free at once, while the IDs keep routing packets until `remove_conn`.
        forget_locked(it++);
      } else {
        ++it;
      }
    }
  }
  const auto seconds = std::chrono::duration<double>(settings_.streamless_timeout).count();
  for (auto& conn : unused)
    close_unused(*conn, fmt::format("no stream for {:g} s", seconds));
  arm_sweep();
}

// Takes the connection's mutex, so call it without `mu_`. The peer gets a close with no error and
// `why` as its reason; `ccerr` only points at that text, which must therefore outlive the call.
void ServerCore::close_unused(ConnCore& conn, const std::string& why) {
  std::lock_guard lock(conn.mu_);
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_transport_error(
      &ccerr, NGTCP2_NO_ERROR, reinterpret_cast<const std::uint8_t*>(why.data()), why.size());
  conn.close_locked(make_error(Errc::locally_closed, fmt::format("connection closed: {}", why)), &ccerr);
}

void ServerCore::on_readable() {
  {
    std::lock_guard lock(mu_);
    if (closed_)
      return;
  }
  // Each batch is copied because the handlers `route` posts run later, when `rxbuf_` may already
  // hold newer datagrams.
  const Pass pass = receive_pass(fd_, rxbuf_, [this](const Datagrams& info) {
    route(std::make_shared<std::vector<std::uint8_t>>(rxbuf_.data(), rxbuf_.data() + info.len), info);
    return true;
  });
  {
    std::lock_guard lock(mu_);
    if (closed_)
      return;
  }
  auto self = shared_from_this();
  // Waiting is right only when the socket was emptied. Otherwise the next pass is posted rather
  // than looped, so that sweeps and other handlers on the strand get their turn.
  if (pass == Pass::dry) {
    socket_->async_wait(asio::ip::udp::socket::wait_read, [self](const std::error_code& ec) {
      if (!ec)
        self->on_readable();
    });
  } else {
    asio::post(strand_, [self] { self->on_readable(); });
  }
}

// Splits a batch of datagrams, each `info.segment` bytes long except perhaps the last, and hands
// neighbours of one connection over in a single post. For example, 3,000 bytes in segments of
// 1,200 give datagrams of 1,200, 1,200 and 600; if the first two belong to one connection and the
// third to another, the posts cover offset 0 with 2,400 bytes and offset 2,400 with 600.
void ServerCore::route(std::shared_ptr<std::vector<std::uint8_t>> buffer, const Datagrams& info) {
  // The path of these datagrams: the address they were sent to (IP_PKTINFO on the wildcard socket) and
  // the sender.
  struct PathStore {
    sockaddr_in local{};
    sockaddr_storage remote{};
    ngtcp2_path path{};
  };
  // `path` points into this same object, so it lives on the heap and is shared with the posted
  // handlers instead of being copied.
  auto store = std::make_shared<PathStore>();
  store->local.sin_family = AF_INET;
  store->local.sin_port = local_.port() == 0 ? 0 : htons(local_.port());
  store->local.sin_addr =
      info.has_local ? info.local : reinterpret_cast<const sockaddr_in*>(local_.data())->sin_addr;
  std::memcpy(&store->remote, &info.from, info.from_len);
  store->path.local = {reinterpret_cast<sockaddr*>(&store->local), sizeof store->local};
  store->path.remote = {reinterpret_cast<sockaddr*>(&store->remote), info.from_len};

  std::shared_ptr<ConnCore> run_conn;
  std::size_t run_start = 0, run_len = 0;
  auto post_run = [&] {
    if (run_conn && run_len > 0) {
      asio::post(run_conn->strand_, [conn = run_conn, buffer, store, run_start, run_len, seg = info.segment] {
        conn->on_datagrams(buffer, run_start, run_len, seg, store->path);
      });
    }
    run_conn.reset();
    run_len = 0;
  };

  for (std::size_t off = 0; off < info.len; off += info.segment) {
    const std::size_t len = std::min(info.segment, info.len - off);
    const std::uint8_t* data = buffer->data() + off;
    ngtcp2_version_cid vc;
    // Short-header packets do not carry the length of their ID, so every ID this server issues
    // must be `kCidLen` bytes long.
    if (ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen) != 0)
      continue;
    std::shared_ptr<ConnCore> conn;
    {
      std::lock_guard lock(mu_);
      if (closed_)
        return;
      auto it = cids_.find(cid_key(vc.dcid, vc.dcidlen));
      if (it != cids_.end())
        conn = it->second;
    }
    if (!conn && !(conn = admit(data, len, store->path)))
      continue;
    if (conn != run_conn) {
      post_run();
      run_conn = conn;
      run_start = off;
    }
    run_len += len;
  }
  post_run();
}

// Lets a caller on another thread hand over datagrams; routing them on the strand keeps admissions
// one at a time.
void ServerCore::route_later(std::shared_ptr<std::vector<std::uint8_t>> buffer, const Datagrams& info) {
  asio::post(strand_,
             [self = shared_from_this(), buffer = std::move(buffer), info] { self->route(buffer, info); });
}

// Returns null when the packet is to be dropped or was answered with a Retry. Running on the
// strand matters: two first packets of one client cannot both miss the ID lookup and create two
// connections.
std::shared_ptr<ConnCore> ServerCore::admit(const std::uint8_t* data, std::size_t len,
                                            const ngtcp2_path& path) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0)
    return nullptr;
  const std::uint32_t ip = ipv4_of(path.remote);
  bool retry = false;
  {
    std::lock_guard lock(mu_);
    if (closed_)
      return nullptr;
    // A newcomer that would replace a connection first proves its address, so that forged first packets
    // cannot push anyone out.
    const bool full = limit_reached_locked(ip);
    if (full && replaceable_locked(ip) == conns_.end())
      return nullptr;
    // With the default of 16, a client arriving while 16 handshakes are pending gets a Retry.
    retry = full || pending_ >= settings_.retry_above_pending;
  }
  ngtcp2_cid original;
  // Any other kind of token is ignored, and the client is treated as having sent none.
  const bool has_token = hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY;
  if (has_token) {
    // Fails for a token that is older than 10 s or was issued to another address. On success
    // `original` receives the ID the client first chose, which the handshake must echo to it.
    if (ngtcp2_crypto_verify_retry_token(&original, hd.token.base, hd.token.len, token_secret_.data(),
                                         token_secret_.size(), hd.version, path.remote.addr,
                                         path.remote.addrlen, &hd.dcid, kRetryTokenLifetime, now_ts()) != 0)
      return nullptr;
  } else if (retry) {
    send_retry(hd, path);
    return nullptr;
  }
  std::shared_ptr<ConnCore> replaced;
  {
    std::lock_guard lock(mu_);
    if (closed_)
      return nullptr;
    // Checked again because `mu_` was released: the earlier candidate may have opened a stream or
    // gone away since.
    if (limit_reached_locked(ip)) {
      const auto it = replaceable_locked(ip);
      if (it == conns_.end())
        return nullptr;
      replaced = it->second.conn.lock();
      forget_locked(it);
    }
  }
  if (replaced)
    close_unused(*replaced, "replaced by a newer connection");
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  gnutls_rnd(GNUTLS_RND_NONCE, scid.data, kCidLen);
  auto made = ConnCore::make_server(shared_from_this(), hd, path, scid, has_token ? &original : nullptr);
  if (!made)
    return nullptr;
  std::lock_guard lock(mu_);
  // `close` may have run while the connection was being made; registering it now would leave it in
  // tables nobody empties again.
  if (closed_)
    return nullptr;
  conns_[made->get()] = Admitted{.conn = *made, .ip = ip};
  ++per_ip_[ip];
  ++pending_;
  // The client addresses its first packets, repeats included, to the ID it picked itself, and uses
  // `scid` once it has seen an answer. Both must lead here.
  cids_[cid_key(hd.dcid.data, hd.dcid.datalen)] = *made;
  cids_[cid_key(scid.data, scid.datalen)] = *made;
  return std::move(*made);
}

bool ServerCore::limit_reached_locked(std::uint32_t ip) const {
  const auto from_ip = per_ip_.find(ip);
  return conns_.size() >= settings_.max_connections ||
         (from_ip != per_ip_.end() && from_ip->second >= settings_.max_connections_per_ip);
}

std::unordered_map<const ConnCore*, ServerCore::Admitted>::iterator ServerCore::replaceable_locked(
    std::uint32_t ip) {
  const auto from_ip = per_ip_.find(ip);
  // At the per-address limit only a connection from the same address helps, since removing another
  // would leave that count unchanged. If only the total is reached, any idle one will do.
  const bool same_ip = from_ip != per_ip_.end() && from_ip->second >= settings_.max_connections_per_ip;
  auto best = conns_.end();
  for (auto it = conns_.begin(); it != conns_.end(); ++it) {
    const Admitted& a = it->second;
    if (a.pending || a.streams || (same_ip && a.ip != ip) || a.conn.expired())
      continue;
    if (best == conns_.end() || a.idle_since < best->second.idle_since)
      best = it;
  }
  return best;
}

// Needs `mu_` and a valid iterator. Addresses whose count falls to zero are erased, so the map
// does not grow with every client ever seen.
void ServerCore::forget_locked(std::unordered_map<const ConnCore*, Admitted>::iterator it) {
  if (it->second.pending)
    --pending_;
  if (auto ip = per_ip_.find(it->second.ip); ip != per_ip_.end() && --ip->second == 0)
    per_ip_.erase(ip);
  conns_.erase(it);
}

// Keeps no state for the client: the token itself carries the original ID, and the client's next
// Initial must be addressed to the `scid` chosen here for the token to verify.
void ServerCore::send_retry(const ngtcp2_pkt_hd& hd, const ngtcp2_path& path) {
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  gnutls_rnd(GNUTLS_RND_NONCE, scid.data, kCidLen);
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
  const ngtcp2_ssize token_len =
      ngtcp2_crypto_generate_retry_token(token.data(), token_secret_.data(), token_secret_.size(), hd.version,
                                         path.remote.addr, path.remote.addrlen, &scid, &hd.dcid, now_ts());
  if (token_len < 0)
    return;
  std::array<std::uint8_t, 256> packet;
  const ngtcp2_ssize n =
      ngtcp2_crypto_write_retry(packet.data(), packet.size(), hd.version, &hd.scid, &scid, &hd.dcid,
                                token.data(), static_cast<std::size_t>(token_len));
  if (n < 0)
    return;
  // The answer leaves from the address the client wrote to, which a wildcard socket would not
  // guarantee by itself.
  const auto* local = reinterpret_cast<const sockaddr_in*>(path.local.addr);
  // Best effort, as any first packet: a full socket drops it and the client sends its Initial again.
  (void)send_burst(fd_, path.remote.addr, path.remote.addrlen, &local->sin_addr, packet.data(),
                   static_cast<std::size_t>(n), static_cast<std::size_t>(n));
}

// The table holds strong references and connections hold the server, a cycle that `remove_conn` or
// `close` breaks. An entry added after `close` would restore it.
void ServerCore::add_cid(const ngtcp2_cid& cid, const std::shared_ptr<ConnCore>& conn) {
  std::lock_guard lock(mu_);
  if (!closed_)
    cids_[cid_key(cid.data, cid.datalen)] = conn;
}

void ServerCore::remove_cid(const ngtcp2_cid& cid) {
  std::lock_guard lock(mu_);
  cids_.erase(cid_key(cid.data, cid.datalen));
}

void ServerCore::remove_conn(const ConnCore* conn) {
  std::vector<std::shared_ptr<ConnCore>> dropped;  // released after the lock
  std::lock_guard lock(mu_);
  // A sweep or a replacement may have forgotten the entry already; looking it up first keeps the
  // counters from being lowered twice.
  if (auto it = conns_.find(conn); it != conns_.end())
    forget_locked(it);
  for (auto it = cids_.begin(); it != cids_.end();) {
    if (it->second.get() == conn) {
      dropped.push_back(std::move(it->second));
      it = cids_.erase(it);
    } else {
      ++it;
    }
  }
}

void ServerCore::deliver(Connection connection) {
  std::optional<Connection> refused;
  {
    std::lock_guard lock(mu_);
    if (auto it = conns_.find(connection.core_.get()); it != conns_.end() && it->second.pending) {
      it->second.pending = false;
      // The idle clock starts when the handshake completes, even if the application has not
      // accepted the connection yet.
      it->second.idle_since = now_ts();
      --pending_;
    }
    if (accept_tx_) {
      auto sent = accept_tx_->send(std::move(connection));
      if (!sent)
        refused.emplace(std::move(sent.error().value));
    } else {
      refused.emplace(std::move(connection));
    }
  }
  // Called under the connection's mutex: dropping the handle (which closes the connection) must wait.
  if (refused)
    asio::post(executor_, [c = std::make_shared<Connection>(std::move(*refused))] {});
}

// Only closing the last stream restarts the idle clock; while `streams` is set, the old time is
// ignored. Forgotten connections are skipped.
void ServerCore::set_streams_open(const ConnCore* conn, bool open) {
  std::lock_guard lock(mu_);
  if (auto it = conns_.find(conn); it != conns_.end()) {
    it->second.streams = open;
    if (!open)
      it->second.idle_since = now_ts();
  }
}

}  // namespace vessiq::quic::detail
