/*
 * Gives the transport's failures their own `std::error_category`, so that an `Errc` survives
 * inside a general `Error`. `make_error` packs the code with a message, and `errc_of` gets it
 * back. Both rely on the one category object.
 */
#include "quic/error.hpp"

namespace vessiq::quic {

namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "vessiq.quic"; }
  std::string message(int value) const override {
    switch (static_cast<Errc>(value)) {
      case Errc::application_closed: return "connection closed by the peer";
      case Errc::timed_out: return "timed out";
      case Errc::tls: return "TLS handshake failed";
      case Errc::stream_reset: return "stream reset by the peer";
      case Errc::stream_stopped: return "stream stopped by the peer";
      case Errc::locally_closed: return "connection closed locally";
      case Errc::transport: return "transport error";
      case Errc::io: return "socket error";
      case Errc::frame_too_big: return "frame size too big";
      case Errc::truncated: return "bytes remaining on stream";
    }
    return "unknown transport error";
  }
};

}  // namespace

const std::error_category& quic_category() {
  // Error categories compare by address, so all callers must share this one object, built on first
  // use.
  static const Category category;
  return category;
}

Error make_error(Errc e, std::string message) {
  return Error(std::move(message), make_error_code(e));
}

std::optional<Errc> errc_of(const Error& error) {
  const std::error_code code = error.code();
  // Another category may use the same numbers, so the cast is meaningful only after this check.
  if (code.category() != quic_category())
    return std::nullopt;
  return static_cast<Errc>(code.value());
}

}  // namespace vessiq::quic
