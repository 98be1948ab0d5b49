// TLS for the transport: the credentials of each side and each connection's GnuTLS session.

#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstdio>
#include <cstdlib>

#include "quic/detail.hpp"

namespace vessiq::quic::detail {

namespace {

// Items apply from left to right: NORMAL brings in its versions, -VERS-ALL removes them and only
// TLS 1.3, which QUIC requires, is put back. The compatibility mode is off because QUIC does not
// use TLS 1.3's middlebox disguise.
constexpr const char* kPriority = "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3";

Error tls_error(std::string what, int rv) {
  return make_error(Errc::tls, fmt::format("{}: {}", what, gnutls_strerror(rv)));
}

void tls_log(int level, const char* text) {
  std::fprintf(stderr, "gnutls[%d]: %s", level, text);
}

Result<std::shared_ptr<TlsCreds>> base_creds() {
  // Only the first character is compared, so "2" and "20" both turn logging on. The log function
  // and level are global to the process, not tied to these credentials.
  if (const char* debug = std::getenv("VESSIQ_QUIC_DEBUG"); debug != nullptr && *debug == '2') {
    gnutls_global_set_log_function(tls_log);
    gnutls_global_set_log_level(5);
  }
  // The shared pointer owns the object before anything is allocated into it, so an early return
  // below lets the destructor free what was already obtained.
  auto creds = std::make_shared<TlsCreds>();
  if (int rv = gnutls_certificate_allocate_credentials(&creds->cred); rv != 0)
    return fail(tls_error("failed to allocate TLS credentials", rv));
  if (int rv = gnutls_priority_init(&creds->priority, kPriority, nullptr); rv != 0)
    return fail(tls_error("failed to set TLS priorities", rv));
  return creds;
}

// Runs on the server once the ClientHello has been processed. A non-zero return makes the
// handshake fail, and the alert tells the client why.
int alpn_hook(gnutls_session_t session, unsigned int, unsigned, unsigned int, const gnutls_datum_t*) {
  gnutls_datum_t selected;
  if (gnutls_alpn_get_selected_protocol(session, &selected) != 0) {
    gnutls_alert_send(session, GNUTLS_AL_FATAL, GNUTLS_A_NO_APPLICATION_PROTOCOL);
    return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  }
  return 0;
}

}  // namespace

// The null checks let an object that base_creds filled only in part be destroyed.
TlsCreds::~TlsCreds() {
  if (priority != nullptr)
    gnutls_priority_deinit(priority);
  if (cred != nullptr)
    gnutls_certificate_free_credentials(cred);
}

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
  // The result is the number of certificates added, so exactly 1 means success.
  rv = gnutls_certificate_set_x509_trust(creds->cred, &crt, 1);
  gnutls_x509_crt_deinit(crt);
  // A result of 0 is not an error code and would read as success in the message, so it is replaced
  // by one that describes the failure.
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
  // The null password and zero flags suit an unencrypted key. GnuTLS also checks that the key
  // belongs to the certificate, so a mismatched pair fails here and not in the first handshake.
  if (int rv =
          gnutls_certificate_set_x509_key_mem2(creds->cred, &cert, &key, GNUTLS_X509_FMT_PEM, nullptr, 0);
      rv < 0)
    return fail(tls_error("failed to load the TLS certificate and key", rv));
  return creds;
}

// Sets up what both sides share; init_tls_client and init_tls_server call it first because their
// own settings need an existing session_.
Result<void> ConnCore::init_tls_session(bool server) {
  // QUIC leaves out TLS's EndOfEarlyData message, since its packet types already mark where early
  // data ends.
  const unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA;
  if (int rv = gnutls_init(&session_, flags); rv != 0)
    return fail(tls_error("failed to start TLS", rv));
  gnutls_priority_set(session_, tls_->priority);
  const int configured = server ? ngtcp2_crypto_gnutls_configure_server_session(session_)
                                : ngtcp2_crypto_gnutls_configure_client_session(session_);
  if (configured != 0)
    return fail(make_error(Errc::tls, "failed to configure the TLS session for QUIC"));
  // The ngtcp2 crypto callbacks get from the session back to the connection through this pointer,
  // so conn_ref_ must stay in place as long as the session is used.
  gnutls_session_set_ptr(session_, &conn_ref_);
  // The session refers to the credentials without copying them, so they must outlive it.
  gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, tls_->cred);
  // GnuTLS takes the bare protocol name here, without the length byte used on the wire.
  const gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(settings_.alpn.data())),
                            static_cast<unsigned>(settings_.alpn.size())};
  gnutls_alpn_set_protocols(session_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  return {};
}

Result<void> ConnCore::init_tls_client(const std::string& server_name) {
  VESSIQ_TRY(init_tls_session(false));
  gnutls_server_name_set(session_, GNUTLS_NAME_DNS, server_name.data(), server_name.size());
  // GnuTLS then verifies the server during the handshake: its certificate must lead to the trust
  // root set in TlsCreds::client and match this name. The pointer is kept, not the text, so the
  // string must remain valid through the handshake.
  gnutls_session_set_verify_cert(session_, server_name.c_str(), 0);
  return {};
}

Result<void> ConnCore::init_tls_server() {
  VESSIQ_TRY(init_tls_session(true));
  gnutls_handshake_set_hook_function(session_, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, alpn_hook);
  return {};
}

}  // namespace vessiq::quic::detail
