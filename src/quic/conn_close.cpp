// How a connection ends: ngtcp2's errors told as the transport's own, the close sent to the peer, and every
// waiter woken.

#include <asio/post.hpp>
#include <string>

#include "json/debug_format.hpp"
#include "quic/detail.hpp"

namespace vessiq::quic::detail {

namespace {

std::string alert_name(unsigned alert) {
  const char* name = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert));
  return name != nullptr ? name : fmt::format("alert {}", alert);
}

}  // namespace

void ConnCore::handle_liberr_locked(int liberr) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  switch (liberr) {
    case NGTCP2_ERR_DRAINING:
    case NGTCP2_ERR_CLOSING: {
      ngtcp2_connection_close_error peer;
      ngtcp2_conn_get_connection_close_error(conn_, &peer);
      // The reason phrase is the peer's text: escaped as every peer text in a message.
      const std::string reason = json::bounded_text(
          std::string_view(reinterpret_cast<const char*>(peer.reason), peer.reason ? peer.reasonlen : 0));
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
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT: {
      // Told to the peer where the limit on what an unproven address may be sent allows: a client that
      // finished its side of the handshake would otherwise wait for its idle time-out, its packets dropped by
      // a server that has forgotten it.
      constexpr std::string_view why = "handshake timed out";
      ngtcp2_connection_close_error_set_transport_error(
          &ccerr, NGTCP2_CONNECTION_REFUSED, reinterpret_cast<const std::uint8_t*>(why.data()), why.size());
      close_locked(make_error(Errc::timed_out, std::string(why)), &ccerr);
      return;
    }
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

void ConnCore::wake_all_locked() {
  wake_readers_locked();
  waiters_.wake_all();
  for (auto& [id, stream] : streams_)
    stream->waiters.wake_all();
  for (auto& stream : incoming_)
    stream->waiters.wake_all();
}

Result<void> ConnCore::check_open_locked() const {
  if (closed_)
    return fail(*error_);
  return {};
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
