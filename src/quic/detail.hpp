#pragma once

// Internals of the transport: the connection core that owns one ngtcp2 connection, the stream state shared
// with the application's handles, and the server core that owns the listening socket.
//
// Locking: each connection has one mutex (`ConnCore::mu_`) that guards the ngtcp2 connection, the TLS session
// and every stream's buffers and waiters. Packet processing runs on the connection's strand and takes the
// mutex per datagram and per sent packet, never across a system call that may wait; the application's
// operations take it for a few field updates. The server core's mutex guards only its routing table and is
// never held while a connection's mutex is taken.

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "quic/quic.hpp"
#include "quic/udp.hpp"
#include "rt/channel.hpp"
#include "rt/detail/wait_list.hpp"
#include "rt/io_threads.hpp"

namespace vessiq::quic::detail {

inline constexpr std::size_t kCidLen = 18;

ngtcp2_tstamp now_ts();
ngtcp2_duration to_ngtcp2(Duration d);
void random_bytes(std::uint8_t* out, std::size_t n);

/// The executor a connection or endpoint runs its packet processing on, whatever executor its creator ran
/// on: the one below every strand that wraps `executor` (a group's strand in `rt::race` or `rt::join_all`,
/// whose tasks would otherwise take turns with every packet of the connection).
rt::Executor io_executor_for(rt::Executor executor);

/// GnuTLS credentials for one side; shared by the sessions built from them.
struct TlsCreds {
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_priority_t priority = nullptr;
  ~TlsCreds();
  static Result<std::shared_ptr<TlsCreds>> client(const Identity& identity);
  static Result<std::shared_ptr<TlsCreds>> server(const Identity& identity);
};

/// One stream's state; every field is guarded by the connection's mutex.
struct StreamCore {
  explicit StreamCore(std::int64_t id) : id(id) {}
  const std::int64_t id;
  rt::detail::WaitList waiters;  // readers, writers waiting for room, finish waiting for acknowledgement

  // Send half. `chunks` hold bytes from `base_offset` on until they are acknowledged.
  std::deque<std::string> chunks;
  std::uint64_t base_offset = 0;
  std::size_t send_index = 0, send_pos = 0;  // where `sent_offset` lies in `chunks`
  std::uint64_t write_offset = 0, sent_offset = 0, acked_offset = 0;
  bool fin_requested = false, fin_sent = false, fin_with_last_byte = false, fin_frame_acked = false;
  bool fin_acked = false;
  bool in_sendq = false, blocked = false, send_released = false;
  std::optional<Error> send_error;
  // A write found no buffer room: the stream counts for a share of the connection's send buffer, and its
  // writer is woken once its bytes fell to `room_wake_at`.
  bool wants_room = false;
  std::uint64_t room_wake_at = 0;
  // Acknowledged chunks kept for `SendStream::take_spare` once it was called (at most `kMaxSpare`).
  static constexpr std::size_t kMaxSpare = 2;
  std::vector<std::string> spare;
  bool keep_spare = false;

  // Receive half.
  std::deque<std::string> blocks;
  bool fin_received = false, recv_released = false;
  bool hold_credit = false;       // reads leave the credit to `consume`
  std::uint64_t held_credit = 0;  // bytes read whose credit has not gone back yet
  bool wake_pending = false;      // queued in the connection's wake list
  std::optional<Error> recv_error;

  bool closed = false;  // ngtcp2 forgot the stream

  std::uint64_t buffered() const { return write_offset - base_offset; }
  bool send_pending() const { return sent_offset < write_offset || (fin_requested && !fin_sent); }

  // The unsent bytes, in at most `vecs.size()` vectors, and whether the finish may go with them.
  struct Gathered {
    std::size_t count = 0;
    bool fin = false;
  };
  Gathered gather(std::span<ngtcp2_vec> vecs) const;
  // ngtcp2 took `bytes` of the gathered bytes, and the finish with them when it was offered and they were
  // the last.
  void sent(std::size_t bytes, bool fin_offered);
  // The peer acknowledged `length` bytes from `offset` (none: the finish alone); returns the bytes freed.
  std::uint64_t acked(std::uint64_t offset, std::uint64_t length);
  // Forgets the bytes not yet given to ngtcp2 (it may still read the others for a retransmission), or all of
  // them; returns the bytes freed.
  std::uint64_t drop_unsent();
  std::uint64_t drop_all();
  std::uint64_t unread() const;
};

class ServerCore;

class ConnCore : public std::enable_shared_from_this<ConnCore> {
 public:
  ConnCore(const rt::Executor& executor, Settings settings, bool server);
  ~ConnCore();
  ConnCore(const ConnCore&) = delete;
  ConnCore& operator=(const ConnCore&) = delete;

  static Result<std::shared_ptr<ConnCore>> make_client(const rt::Executor& executor, const Identity& identity,
                                                       const SocketAddr& address, const Settings& settings);
  static Connection make_connection(std::shared_ptr<ConnCore> core);
  /// `original_dcid` is the client's first destination connection ID when it came back with a Retry token.
  static Result<std::shared_ptr<ConnCore>> make_server(std::shared_ptr<ServerCore> server,
                                                       const ngtcp2_pkt_hd& hd, const ngtcp2_path& path,
                                                       const ngtcp2_cid& scid,
                                                       const ngtcp2_cid* original_dcid = nullptr);
  /// Client: starts the receive loop and sends the first flight.
  void start();

  // Application side (any thread).
  rt::Task<Result<void>> wait_handshake();
  rt::Task<Result<Stream>> open_bi(std::shared_ptr<AppRef> ref);
  rt::Task<Result<Stream>> accept_bi(std::shared_ptr<AppRef> ref);
  rt::Task<Result<void>> write(std::shared_ptr<StreamCore> stream, std::string bytes);
  rt::Task<Result<void>> finish(std::shared_ptr<StreamCore> stream);
  rt::Task<Result<std::optional<std::string>>> read(std::shared_ptr<StreamCore> stream);
  void release_send(StreamCore& stream);
  std::string take_spare(StreamCore& stream);
  void release_recv(StreamCore& stream);
  void hold_credit(StreamCore& stream);
  void consume(StreamCore& stream, std::uint64_t bytes);
  void reset_stream(StreamCore& stream, std::uint64_t code);
  void stop_stream(StreamCore& stream, std::uint64_t code);
  Result<void> set_keep_alive(bool on);
  SocketAddr remote_address();
  PeerParams peer_params();
  DatagramSizes datagram_sizes();
  void close(std::uint64_t code, Error reason);
  rt::Task<Error> closed();
  const rt::Executor& executor() const { return executor_; }

  // Strand side.
  void on_datagrams(std::shared_ptr<std::vector<std::uint8_t>> buffer, std::size_t offset, std::size_t len,
                    std::size_t segment, const ngtcp2_path& path);

 private:
  friend struct Callbacks;
  friend class ServerCore;

  // The TLS session both sides share: flags, priorities, the QUIC glue, the identity and the ALPN.
  Result<void> init_tls_session(bool server);
  Result<void> init_tls_client(const std::string& server_name);
  Result<void> init_tls_server();
  ngtcp2_callbacks callbacks() const;
  void fill_params(ngtcp2_transport_params& params) const;
  ngtcp2_settings make_settings() const;

  // Strand side.
  void receive_loop();
  void on_readable();
  // Server: once the handshake is over, a socket of the connection's own beside the server's when the
  // server shares its port; without one the server's socket goes on handing its datagrams over.
  void open_own_socket_locked();
  void flush();
  // Writes packets and sends them in bursts of equal-sized datagrams until ngtcp2 has nothing more or the
  // strand is due to other work; false once the connection failed.
  bool send_bursts_locked(std::unique_lock<std::mutex>& lock, ngtcp2_path_storage& ps, ngtcp2_tstamp ts);
  void update_timer();
  void on_timer(const std::error_code& ec);
  bool send_now(const std::uint8_t* data, std::size_t len, std::size_t segment, const ngtcp2_path& path);
  // Sends one DATAGRAM frame that fills a datagram of the largest size both ends take, once the handshake is
  // confirmed; its acknowledgement lets `flush` use that size. False when the connection closed meanwhile.
  bool send_probe_locked(std::unique_lock<std::mutex>& lock, ngtcp2_path_storage& ps, ngtcp2_tstamp ts);
  void teardown();

  // Under mu_.
  // Hands the datagrams (each `segment` bytes, the last maybe shorter) to ngtcp2 until one closes the
  // connection.
  void read_packets_locked(const std::uint8_t* data, std::size_t len, std::size_t segment,
                           const ngtcp2_path& path);
  // Server: datagrams its own socket read; those for another connection on the same addresses (their
  // destination connection ID is none of this one's) go to the server's routing.
  void read_own_locked(const Datagrams& info);
  bool owns_locked(const std::uint8_t* data, std::size_t len) const;
  std::size_t probe_target_locked() const;
  // One packet of at most `destlen` bytes with the next sending stream's bytes: its size, 0 when nothing
  // is left to send, -1 once an error closed the connection.
  ngtcp2_ssize write_packet_locked(ngtcp2_path_storage& ps, std::uint8_t* dest, std::size_t destlen,
                                   ngtcp2_tstamp ts);
  // The stream first in the send queue, unless its bytes wait for the connection's window.
  std::shared_ptr<StreamCore> next_sender_locked() const;
  // Moves the sending stream on by what ngtcp2 took, to the back of the queue while it has more to send.
  void note_sent_locked(const std::shared_ptr<StreamCore>& stream, std::size_t bytes, bool fin_offered);
  // Takes the sending stream off the queue when ngtcp2 refused it for the stream's own sake (its window,
  // the peer stopped it); false for any other error.
  bool stream_write_failed_locked(StreamCore& stream, ngtcp2_ssize error);
  std::shared_ptr<StreamCore> find_stream(std::int64_t id);
  std::shared_ptr<StreamCore> remote_stream(std::int64_t id);
  // Server: tells the server core when the connection's first stream opens and when its last one closes.
  void note_streams_locked();
  void enqueue_send_locked(const std::shared_ptr<StreamCore>& stream);
  // Extends the stream's and the connection's windows by bytes the application has consumed.
  void give_credit_locked(StreamCore& stream, std::uint64_t bytes);
  // Extends the connection's window alone, by bytes that no stream will read any more.
  void give_connection_credit_locked(std::uint64_t bytes);
  void request_flush_locked();
  void handle_liberr_locked(int liberr);
  void close_locked(Error reason, const ngtcp2_connection_close_error* ccerr);
  void wake_all_locked();
  void wake_readers_locked();
  // The connection's send buffer (`Settings::max_conn_send_buffer`), shared by its streams: the bytes
  // `stream` may buffer now, within its share; a freed count of bytes (acknowledged or dropped) wakes the
  // writers waiting for it; a stream's bytes not yet sent dropped once they never will be (reset or stopped);
  // all of its bytes dropped once ngtcp2 forgot the stream.
  std::size_t send_room_locked(StreamCore& stream);
  // The part of the connection's send buffer `stream` may hold: an equal share among the streams that hold
  // bytes or whose writer waits for room.
  std::uint64_t send_share_locked(const StreamCore& stream) const;
  // The peer acknowledged `freed` bytes of `stream`: wakes the writers the room lets go on.
  void stream_acked_locked(StreamCore& stream, std::uint64_t freed);
  // The stream offset the peer's window lets `stream` send up to, and the bytes of every stream buffered
  // beyond it (half of the connection's send buffer at most).
  std::uint64_t window_end_locked(const StreamCore& stream) const;
  std::uint64_t parked_locked() const;
  void send_freed_locked(std::uint64_t bytes);
  void drop_unsent_locked(StreamCore& stream);
  void drop_send_data_locked(StreamCore& stream);
  Result<void> check_open_locked() const;
  Stream make_stream(const std::shared_ptr<StreamCore>& stream, const std::shared_ptr<AppRef>& ref);

  const rt::IoLease lease_;  // held when the settings ask for an I/O context of its own
  const rt::Executor executor_;
  asio::strand<rt::Executor> strand_;
  const Settings settings_;
  const bool server_;
  std::shared_ptr<TlsCreds> tls_;
  std::shared_ptr<ServerCore> server_core_;
  std::unique_ptr<asio::ip::udp::socket> socket_;  // a server's connection: its own, when it has one
  int fd_ = -1;
  sockaddr_storage local_addr_{}, remote_addr_{};
  ngtcp2_path path_{};  // client: the one path, used for every received packet
  std::size_t datagram_size_ = NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE;  // the largest payload sent or accepted
  asio::steady_timer timer_;
  asio::steady_timer retry_timer_;
  ngtcp2_tstamp armed_ = UINT64_MAX;
  std::array<std::uint8_t, kMaxBurstBytes> rxbuf_;  // client receive buffer (strand)
  std::array<std::uint8_t, kMaxBurstBytes> txbuf_;  // strand
  std::vector<std::uint8_t> pending_tx_;            // a burst the socket refused (EAGAIN), strand
  std::size_t pending_segment_ = 0;
  ngtcp2_path_storage pending_path_{};
  bool receiving_ = false;

  std::mutex mu_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  rt::detail::WaitList waiters_;  // handshake, accept_bi, open_bi, closed
  std::unordered_map<std::int64_t, std::shared_ptr<StreamCore>> streams_;
  std::deque<std::shared_ptr<StreamCore>> incoming_;
  std::deque<std::shared_ptr<StreamCore>> sendq_;
  std::vector<std::shared_ptr<StreamCore>> wake_list_;  // readers to wake after the current receive batch
  // Datagram sizes: the common 1,452 bytes (or less on a smaller link) until a probe of the link's size was
  // acknowledged on this connection, which may take that size instead.
  enum class Probe { waiting, sent, done };
  std::size_t tx_size_ = NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE;
  std::size_t probe_size_ = 0;
  Probe probe_ = Probe::waiting;
  int probes_sent_ = 0;
  bool confirmed_ = false;
  bool handshake_done_ = false;
  bool initial_keys_ = false;         // server: the client's first Initial was read and its keys derived
  std::vector<ngtcp2_cid> own_cids_;  // server: the connection IDs this side issued and still uses
  bool closed_ = false;
  bool streams_open_ = false;  // as last told to the server core
  bool flush_posted_ = false;
  std::uint64_t unannounced_credit_ = 0;
  std::uint64_t send_buffered_ = 0;   // written but unacknowledged bytes of every stream
  bool conn_send_waiting_ = false;    // a writer waits for the connection's send buffer
  std::uint64_t conn_wake_at_ = 0;    // and is woken once `send_buffered_` fell to this
  std::size_t largest_received_ = 0;  // payload size, for `datagram_sizes`
  std::optional<Error> error_;
};

/// The application's hold on a connection: the last `AppRef` to go closes it with code 0.
struct AppRef {
  explicit AppRef(std::shared_ptr<ConnCore> core) : core(std::move(core)) {}
  ~AppRef();
  std::shared_ptr<ConnCore> core;
};

class ServerCore : public std::enable_shared_from_this<ServerCore> {
 public:
  ServerCore(const rt::Executor& executor, Settings settings);
  ~ServerCore();

  Result<void> open(const Identity& identity, const SocketAddr& address);
  void start();
  void close();

  void add_cid(const ngtcp2_cid& cid, const std::shared_ptr<ConnCore>& conn);
  void remove_cid(const ngtcp2_cid& cid);
  void remove_conn(const ConnCore* conn);
  void deliver(Connection connection);
  /// Called under the connection's mutex when its first stream opens and when its last one closes.
  void set_streams_open(const ConnCore* conn, bool open);
  /// Routes datagrams on the server's strand as if its own socket had read them: a connection's socket hands
  /// over those for another connection.
  void route_later(std::shared_ptr<std::vector<std::uint8_t>> buffer, const Datagrams& info);

  const rt::Executor executor_;
  asio::strand<rt::Executor> strand_;
  const Settings settings_;
  std::shared_ptr<TlsCreds> tls_;
  std::unique_ptr<asio::ip::udp::socket> socket_;
  int fd_ = -1;
  SocketAddr local_;
  // Bound to every address with its port shared: a connection opens a socket of its own beside it, on which
  // its datagrams reach its thread without a hand-over (a socket bound to one address would share its
  // reuseport group with those sockets, whose lookup older kernels get wrong).
  bool port_shared_ = false;
  std::atomic<std::size_t> own_sockets_{0};  // open sockets of its connections
  std::array<std::uint8_t, kMaxBurstBytes> rxbuf_;

  std::mutex mu_;
  bool closed_ = false;
  std::unordered_map<std::string, std::shared_ptr<ConnCore>> cids_;
  // The admitted connections: the remote IP each counts against, whether its handshake is under way, and
  // since when it has had no stream open (when `streams` is false and the handshake is over).
  struct Admitted {
    std::weak_ptr<ConnCore> conn;
    std::uint32_t ip = 0;
    bool pending = true;
    bool streams = false;
    ngtcp2_tstamp idle_since = 0;
  };
  std::unordered_map<const ConnCore*, Admitted> conns_;
  std::unordered_map<std::uint32_t, std::size_t> per_ip_;
  std::size_t pending_ = 0;
  std::optional<rt::Sender<Connection>> accept_tx_;
  std::optional<rt::Receiver<Connection>> accept_rx_;

 private:
  void on_readable();
  void route(std::shared_ptr<std::vector<std::uint8_t>> buffer, const Datagrams& info);
  // A connection for a client's first packet, or nothing when it is dropped (the limits of connections are
  // reached, its Retry token is invalid) or answered with a Retry (too many handshakes under way).
  std::shared_ptr<ConnCore> admit(const std::uint8_t* data, std::size_t len, const ngtcp2_path& path);
  void send_retry(const ngtcp2_pkt_hd& hd, const ngtcp2_path& path);

  // Whether a newcomer from `ip` would pass a limit of connections, and then the admitted connection it may
  // replace: the one without a stream for longest, from `ip` when that IP's limit is reached.
  bool limit_reached_locked(std::uint32_t ip) const;
  std::unordered_map<const ConnCore*, Admitted>::iterator replaceable_locked(std::uint32_t ip);
  // Forgets an admitted connection's place (its routes go with its teardown).
  void forget_locked(std::unordered_map<const ConnCore*, Admitted>::iterator it);
  // Closes connections without a stream for `Settings::streamless_timeout`, checked a few times per period.
  void arm_sweep();
  void sweep();
  // Closes a connection the server no longer keeps, telling the client why (transport code NO_ERROR).
  static void close_unused(ConnCore& conn, const std::string& why);

  asio::steady_timer sweep_timer_;               // strand
  std::array<std::uint8_t, 32> token_secret_{};  // keys this server's Retry tokens
};

}  // namespace vessiq::quic::detail
