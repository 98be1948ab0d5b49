#pragma once
#include "peer/internal.hpp"

// The client side of the peer protocol: a fresh QUIC connection per exchange, with the peers' shared TLS
// identity. Every exchange is bounded in time (`Network::exchange_timeout`, connection included) and an
// answer in size (`kMaxAnswerLen`), a file list by bounds of its own (`file_list_bounds`), so a peer that
// trickles or floods costs a bounded wait and bounded memory. Log target "vessiq_peer::network".

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "proto/request.hpp"
#include "proto/response.hpp"
#include "proto/socket_addr.hpp"
#include "quic/frame.hpp"
#include "quic/quic.hpp"
#include "rt/runtime.hpp"
#include "rt/sync.hpp"
#include "util/error.hpp"

namespace vessiq::peer::net {

/// At most a fixed number of holders at once. A peer meets every other peer at about the same moment (the
/// whole LAN starts together, or comes back after an outage); dozens of TLS handshakes at once on a busy
/// machine all miss their deadline, where a few at a time each finish in milliseconds.
class ConnectSlots {
 public:
  using Slot = rt::Mutex<std::monostate>::Guard;

  explicit ConnectSlots(std::size_t slots);
  /// A free slot at once, or else waits for one (slots are tried in turn).
  rt::Task<Slot> acquire();
  std::size_t size() const { return slots_.size(); }

 private:
  std::vector<std::unique_ptr<rt::Mutex<std::monostate>>> slots_;
  std::atomic<std::size_t> next_{0};
};

/// How many outbound connections of one peer may be in their handshake at once.
inline constexpr std::size_t kConnectSlots = 8;

/// What every outbound exchange needs: the shared identity, the transports' settings and the time limit.
struct Network {
  quic::Identity identity;
  quic::Settings client = quic::client_settings();
  quic::Settings server = quic::server_settings();
  /// The longest one exchange may take, from the connection attempt to the end of its answer. A file chunk is
  /// a stream of its own with progress, not an exchange.
  std::chrono::nanoseconds exchange_timeout = std::chrono::seconds(5);
  /// The longest a file-list request may take, connection included: the serving peer walks the whole game
  /// folder before it answers, which takes seconds for a few hundred thousand files on a busy machine.
  std::chrono::nanoseconds file_list_timeout = std::chrono::seconds(60);
  /// The window in which a download's chunk stream must bring 64 KiB (or the rest of the chunk, when less),
  /// and the longest its opening and request may take, before that try of the chunk fails: a peer that stops
  /// or trickles in mid-chunk, or grants no stream, while its connection stays alive, must not hold the
  /// download.
  std::chrono::nanoseconds chunk_stall_limit = std::chrono::seconds(20);
  /// Shared by every copy: the handshakes of all outbound connections of this peer.
  std::shared_ptr<ConnectSlots> connect_slots = std::make_shared<ConnectSlots>(kConnectSlots);
};
using SharedNetwork = std::shared_ptr<const Network>;

/// The most bytes an answer collects over all its frames: one whole frame.
inline constexpr std::size_t kMaxAnswerLen = quic::kMaxFrameLen;
/// The most bytes a file list collects over all its frames: 128 MiB, about 1.5 million one-byte files with
/// short names, 400,000 with paths of 250 characters (a 300,000-file list of short names is about 25 MB).
inline constexpr std::size_t kMaxFileListLen = 16 * quic::kMaxFrameLen;

/// What one exchange may cost: its time from the connection attempt to the end of its answer, and the bytes
/// its answer may bring over all its frames.
struct ExchangeBounds {
  std::chrono::nanoseconds time;
  std::size_t answer_len = kMaxAnswerLen;
};
/// The bounds of a control exchange: `exchange_timeout` and one frame.
ExchangeBounds control_bounds(const Network& network);
/// The bounds of a file-list request: `file_list_timeout` and `kMaxFileListLen`.
ExchangeBounds file_list_bounds(const Network& network);

quic::SocketAddr to_endpoint(const proto::SocketAddr& addr);
proto::SocketAddr from_endpoint(const quic::SocketAddr& endpoint);
/// "Some(addr)" or "None".
std::string optional_addr_text(const std::optional<proto::SocketAddr>& addr);

/// A connection to the peer; its handshake runs in one of the network's connect slots.
rt::Task<Result<quic::Connection>> connect(const Network& network, const proto::SocketAddr& addr);

/// Writes one request as one frame on a fresh connection and stream, finishes the stream and reads nothing.
rt::Task<Result<void>> send_message(SharedNetwork network, proto::SocketAddr addr, proto::Request request);

/// Sends `Goodbye` with the own peer id, bounded to `limit` (1 s); logs its own failures and never fails.
rt::Task<void> send_goodbye(SharedNetwork network, std::string peer_id, proto::SocketAddr addr,
                            std::chrono::nanoseconds limit = std::chrono::seconds(1));

/// One request on a fresh connection, kept alive until the answer is in: every frame until the end of the
/// stream, joined and decoded. A read error, a stream that ends without a frame, or an answer above the
/// bounds' length fails the exchange; so does its time running out. Without bounds, `control_bounds`.
rt::Task<Result<proto::Response>> exchange(SharedNetwork network, proto::SocketAddr addr,
                                           proto::Request request);
rt::Task<Result<proto::Response>> exchange(SharedNetwork network, proto::SocketAddr addr,
                                           proto::Request request, ExchangeBounds bounds);

/// The Hello exchange: the peer's `HelloAck`, or "Unexpected response from peer {}: {}".
rt::Task<Result<proto::HelloAck>> exchange_hello(SharedNetwork network, proto::SocketAddr addr,
                                                 proto::Hello hello);

/// One ping: an error when no connection could be made, true when the peer answered `Pong`, false otherwise.
rt::Task<Result<bool>> ping_peer(SharedNetwork network, proto::SocketAddr addr);
/// `Ping` on a new stream of the connection and one frame read back: true on `Pong`.
rt::Task<bool> ping_connection(quic::Connection& connection);

/// Every frame until the end of the stream, joined; a read error fails with that error, a stream that ends
/// before a frame with "the peer ended the stream without an answer", more than `limit` bytes in all with
/// "answer of more than {limit} bytes". A single frame is handed on without a copy.
rt::Task<Result<Bytes>> read_joined_answer(quic::FrameReader<quic::RecvStream>& reader,
                                           std::size_t limit = kMaxAnswerLen);

}  // namespace vessiq::peer::net
