#pragma once

// QUIC connections for peer exchanges, on ngtcp2 + GnuTLS, driven by the runtime's executor.
//
// `connect_peer` opens a client connection with an endpoint (UDP socket) of its own; `Server` listens on one
// socket and accepts connections. A connection carries bidirectional streams; each stream splits into a
// `SendStream` and a `RecvStream`. Every connection runs on a strand of its own on the runtime's threads, or
// on a leased single-threaded I/O context (`Settings::own_io_context`), whatever executor made it (a group's
// strand inside `rt::race` or `rt::join_all` included), so several connections progress on several threads;
// the application's tasks talk to it through short critical sections and never block its packet processing.
// Tasks spawned on `Connection::executor()` share the connection's thread when it has one of its own.
//
// Every wait (`connect_peer`, `accept`, `accept_bi`, `open_bi`, `write`, `finish`, `read`) may be cancelled,
// for instance by losing an `rt::race`: a cancelled wait takes nothing (no block is lost, no stream or
// connection is taken from a queue) and throws `operation_aborted` like the runtime's own primitives. A write
// cancelled while it waits for buffer space may have buffered a prefix of its bytes.
//
// Lifetimes: dropping a `SendStream` that was not finished finishes it (the peer sees a normal end of stream,
// never a reset); dropping a `RecvStream` stops reading it. The connection lives while any handle (the
// `Connection` or one of its streams) does; dropping the last one closes it with application code 0.

#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quic/error.hpp"
#include "quic/tls.hpp"
#include "rt/runtime.hpp"
#include "util/error.hpp"

namespace vessiq::quic {

namespace detail {
class ConnCore;
struct StreamCore;
struct AppRef;
class ServerCore;
}  // namespace detail

using SocketAddr = asio::ip::udp::endpoint;
using Duration = std::chrono::nanoseconds;

/// Transport settings shared by client and server. The defaults are the peers' settings.
struct Settings {
  Duration handshake_timeout = std::chrono::seconds(3);
  /// Client 30 s, server 3 s (see `client_settings()` / `server_settings()`); QUIC applies the smaller value.
  Duration idle_timeout = std::chrono::seconds(30);
  std::uint64_t max_data = 268'435'456;  // connection flow-control window
  /// Receive window of every stream this side opens (the answers it reads).
  std::uint64_t max_stream_data_local = 134'217'728;
  /// Receive window of every stream the peer opens (the requests it sends; unidirectional streams too).
  std::uint64_t max_stream_data_remote = 134'217'728;
  std::uint64_t max_streams_bidi = 100;  // concurrent streams the peer may open; renewed as they close
  std::uint64_t max_streams_uni = 0;     // unidirectional streams are not used
  /// Bytes a stream keeps for sending (written but not yet acknowledged); `write` waits beyond it.
  std::size_t max_stream_send_buffer = 8 << 20;
  /// Bytes a connection keeps for sending over all its streams; `write` waits beyond it too.
  std::size_t max_conn_send_buffer = 8 << 20;
  /// Server only: connections at once in total and from one remote IP (several peers may share one). Beyond
  /// either limit a newcomer takes the place of the connection that has had no stream open for longest; when
  /// every connection concerned has a stream open or is still in its handshake, its first packets are
  /// dropped.
  std::size_t max_connections = 256;
  std::size_t max_connections_per_ip = 16;
  /// Server only: a connection that has had no stream open for this long is closed; keep-alive PINGs do not
  /// count, so a client cannot hold a connection it does not use.
  Duration streamless_timeout = std::chrono::seconds(30);
  /// Server only: beyond this many handshakes under way, a new client must first prove its address (Retry).
  std::size_t retry_above_pending = 16;
  int socket_buffer = 4 << 20;  // UDP receive and send buffers
  /// The largest UDP payload sent or accepted; a link with a smaller MTU lowers it (1,472 on Ethernet).
  std::size_t max_udp_payload = 65'527;
  Duration initial_rtt = std::chrono::milliseconds(10);
  /// Keep-alive interval when it is switched on; below the server's idle time-out.
  Duration keep_alive_interval = std::chrono::seconds(1);
  /// Client only: the local address the UDP socket binds (with a port the system chooses); any by default.
  asio::ip::address_v4 bind_address{};
  /// Process packets on a single-threaded I/O context leased from the runtime (`rt::lease_io_context`)
  /// instead of a strand on the runtime's threads; for bulk transfers, which then neither take turns with
  /// other connections nor hop between threads. A server's connections lease one each.
  bool own_io_context = false;
  std::string alpn = "h3";
  std::string server_name = "localhost";
};
Settings client_settings();
Settings server_settings();

/// The transport parameters the peer announced.
struct PeerParams {
  std::uint64_t initial_max_data = 0;
  std::uint64_t initial_max_stream_data_bidi_local = 0;
  std::uint64_t initial_max_stream_data_bidi_remote = 0;
  std::uint64_t initial_max_stream_data_uni = 0;
  std::uint64_t initial_max_streams_bidi = 0;
  std::uint64_t initial_max_streams_uni = 0;
  Duration max_idle_timeout{0};
  std::uint64_t max_udp_payload_size = 0;
};

/// The UDP payload sizes of a connection so far.
struct DatagramSizes {
  std::size_t sent = 0;      // the size this side's full packets go out in now (grows as probes succeed)
  std::size_t received = 0;  // the largest payload received
};

/// The send half of a stream.
class SendStream {
 public:
  SendStream() = default;
  SendStream(SendStream&&) noexcept = default;
  SendStream& operator=(SendStream&& other) noexcept;
  ~SendStream();

  /// Buffers the bytes for sending; completes once all are buffered. The buffer of a stream is bounded
  /// (`Settings::max_stream_send_buffer`), so a large write waits for acknowledgements.
  rt::Task<Result<void>> write(std::string bytes);
  rt::Task<Result<void>> write(std::string_view bytes) { return write(std::string(bytes)); }
  /// A buffer of an earlier write of this stream whose bytes the peer acknowledged, to fill and write again
  /// (its memory is in use already, so no fresh pages); empty when there is none. It keeps its size, and
  /// stale bytes. The first call makes the stream keep up to two such buffers; until then it keeps none.
  std::string take_spare();
  /// Finishes the send half and waits until the peer acknowledged every byte and the finish.
  rt::Task<Result<void>> finish();
  /// Resets the stream with an application code (the peer's reads fail with `stream_reset`).
  void reset(std::uint64_t code);
  std::int64_t id() const;
  explicit operator bool() const { return stream_ != nullptr; }

 private:
  friend class Connection;
  friend class detail::ConnCore;
  std::shared_ptr<detail::StreamCore> stream_;
  std::shared_ptr<detail::AppRef> ref_;
};

/// The receive half of a stream.
class RecvStream {
 public:
  RecvStream() = default;
  RecvStream(RecvStream&&) noexcept = default;
  RecvStream& operator=(RecvStream&& other) noexcept;
  ~RecvStream();

  /// The next block of bytes as the transport delivered it (blocks arriving while nobody reads are joined);
  /// nothing once the peer finished the stream and everything was read.
  rt::Task<Result<std::optional<std::string>>> read();
  /// From now on a read returns no flow-control credit: the bytes it hands out keep counting against the
  /// stream's and the connection's windows until `consume` releases them. A reader that must store each block
  /// (on disk) thus holds the sender back by the window instead of buffering ahead of its storage.
  void hold_credit();
  /// Gives back the credit of `bytes` bytes read since `hold_credit` (at most what is still held).
  void consume(std::uint64_t bytes);
  /// Stops reading; the peer's writes fail with `stream_stopped`.
  void stop(std::uint64_t code);
  std::int64_t id() const;
  explicit operator bool() const { return stream_ != nullptr; }

 private:
  friend class Connection;
  friend class detail::ConnCore;
  std::shared_ptr<detail::StreamCore> stream_;
  std::shared_ptr<detail::AppRef> ref_;
};

struct Stream {
  SendStream send;
  RecvStream recv;
};

/// An established connection.
class Connection {
 public:
  Connection() = default;
  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;
  ~Connection() = default;

  /// Opens a bidirectional stream; waits while the peer's stream limit is reached.
  rt::Task<Result<Stream>> open_bi();
  /// The next stream the peer opened.
  rt::Task<Result<Stream>> accept_bi();
  /// Turns keep-alive on (a ping every `Settings::keep_alive_interval` while idle) or off.
  Result<void> set_keep_alive(bool on);
  SocketAddr remote_address() const;
  PeerParams peer_params() const;
  DatagramSizes datagram_sizes() const;
  /// Closes the connection with an application code; pending and later operations fail with `locally_closed`.
  void close(std::uint64_t code = 0);
  /// Completes once the connection is closed (by either side or a time-out) with the reason.
  rt::Task<Error> closed();
  /// The executor the connection processes its packets on. Tasks that use the connection much (its streams'
  /// readers and writers) run best there: their wake-ups and buffers then stay on the connection's thread.
  rt::Executor executor() const;
  explicit operator bool() const { return core_ != nullptr; }

 private:
  friend class detail::ConnCore;
  friend class detail::ServerCore;
  friend rt::Task<Result<Connection>> connect_peer(const Identity&, const SocketAddr&, const Settings&);
  std::shared_ptr<detail::ConnCore> core_;
  std::shared_ptr<detail::AppRef> ref_;
};

/// Opens one connection from a fresh UDP socket bound to `settings.bind_address` (0.0.0.0 by default) and
/// port 0, trusting only the first certificate of `identity.cert_pem`, verified for `settings.server_name`.
/// Must run on a runtime thread. Cancelling it abandons the attempt and releases the socket.
rt::Task<Result<Connection>> connect_peer(const Identity& identity, const SocketAddr& address,
                                          const Settings& settings = client_settings());

/// A listening endpoint. Dropping it closes its connections and its socket.
class Server {
 public:
  /// Binds `address` (0.0.0.0:0 for every interface and a free port) and starts receiving.
  static Result<Server> bind(const rt::Executor& executor, const Identity& identity,
                             const SocketAddr& address, const Settings& settings = server_settings());
  Server(Server&&) noexcept = default;
  Server& operator=(Server&&) noexcept = default;
  ~Server();

  /// The bound address (with the port the system chose).
  SocketAddr local_address() const;
  /// The next connection whose handshake completed; nothing once the server is closed.
  rt::Task<std::optional<Connection>> accept();
  /// Stops accepting and closes every connection.
  void close();

 private:
  explicit Server(std::shared_ptr<detail::ServerCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::ServerCore> core_;
};

}  // namespace vessiq::quic
