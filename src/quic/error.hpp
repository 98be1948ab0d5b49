#pragma once

// Failure categories of the transport. Each failed operation returns an `Error` whose code belongs to
// `quic_category()`, so callers can tell the cases apart with `quic::errc_of(error)`; the message is readable text.

#include <optional>
#include <string>
#include <system_error>

#include "util/error.hpp"

namespace vessiq::quic {

enum class Errc {
  application_closed = 1,  // the peer closed the connection with an application code (0 = without error)
  timed_out,               // handshake limit or idle time-out ran out
  tls,                     // the TLS handshake failed (certificate refused, ALPN mismatch, alert)
  stream_reset,            // the peer reset the stream it sends on
  stream_stopped,          // the peer stopped reading the stream we send on
  locally_closed,          // this side closed the connection (or dropped it)
  transport,               // the peer or the protocol engine closed the connection with a transport error
  io,                      // a socket operation failed
  frame_too_big,           // a frame length above the maximum
  truncated,               // the stream ended inside a frame
};

const std::error_category& quic_category();
inline std::error_code make_error_code(Errc e) { return {static_cast<int>(e), quic_category()}; }

/// An error of category `e` with the text `message`.
Error make_error(Errc e, std::string message);
/// The category of an error made by this module, or nothing when the error is not a transport error.
std::optional<Errc> errc_of(const Error& error);

}  // namespace vessiq::quic

template <>
struct std::is_error_code_enum<vessiq::quic::Errc> : std::true_type {};
