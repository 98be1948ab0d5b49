/*
 * Carries the peer protocol's messages over QUIC, with a new connection for each message or
 * exchange. A caller waits for a connect slot, connects while holding it, writes the encoded
 * request as one frame, closes the send half and, where an answer is wanted, joins and decodes the
 * frames that come back. The slot is given up once the connection attempt ends, so slots bound
 * concurrent attempts, not open connections. `ping_connection` instead uses a connection its
 * caller already has.
 */
#include "peer/net/network.hpp"

#include <algorithm>

#include "json/debug_format.hpp"
#include "log/log.hpp"
#include "rt/race.hpp"
#include "rt/time.hpp"

namespace vessiq::peer::net {

namespace {

constexpr std::string_view kTarget = "vessiq_peer::network";

Error no_answer(const proto::SocketAddr& addr, std::chrono::nanoseconds limit) {
  return Error(fmt::format("peer {} did not answer within {} ms", addr.to_string(),
                           std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
}

// The task's result, or "peer {} did not answer within {} ms" once `limit` has passed.
template <class T>
rt::Task<Result<T>> within(std::chrono::nanoseconds limit, proto::SocketAddr addr, rt::Task<Result<T>> task) {
  // The outer layer is empty when the limit has passed; the inner one is the task's own result and
  // goes on unchanged, error or not.
  auto done = co_await rt::timeout(limit, std::move(task));
  if (!done)
    co_return fail(no_answer(addr, limit));
  co_return std::move(*done);
}

// The connection, made while `slot` is held.
rt::Task<Result<quic::Connection>> connect_in(ConnectSlots::Slot slot, const Network& network,
                                              proto::SocketAddr addr) {
  // Moved into a local because locals are destroyed when the coroutine body ends, whereas a
  // parameter lasts as long as the coroutine's frame.
  const auto held = std::move(slot);
  co_return co_await quic::connect_peer(network.identity, to_endpoint(addr), network.client);
}

// The receive half is destroyed before anything is sent, since no answer is read. Success means
// that the request was written, not that the peer acted on it.
rt::Task<Result<void>> send_message_once(ConnectSlots::Slot slot, SharedNetwork network,
                                         proto::SocketAddr addr, proto::Request request) {
  VESSIQ_CO_TRY_ASSIGN(auto connection, co_await connect_in(std::move(slot), *network, addr));
  VESSIQ_CO_TRY_ASSIGN(auto stream, co_await connection.open_bi());
  { auto unread = std::move(stream.recv); }
  quic::FrameWriter writer(std::move(stream.send));
  // Named so that the bytes last until the write is done, as the writer gets only a view of them.
  const Bytes payload = request.encode();
  VESSIQ_CO_TRY(co_await writer.send(payload.view()));
  (void)co_await writer.close();  // delivered once written; a failed finish changes nothing
  co_return Result<void>{};
}

// The answer's bytes, every frame joined.
rt::Task<Result<Bytes>> exchange_once(ConnectSlots::Slot slot, SharedNetwork network, proto::SocketAddr addr,
                                      proto::Request request, std::size_t answer_len) {
  VESSIQ_CO_TRY_ASSIGN(auto connection, co_await connect_in(std::move(slot), *network, addr));
  // Nothing flows while the other peer prepares its answer (a file list walks the whole game folder): the
  // pings keep the connection past the server's idle time-out meanwhile.
  VESSIQ_CO_TRY(connection.set_keep_alive(true));
  VESSIQ_CO_TRY_ASSIGN(auto stream, co_await connection.open_bi());
  quic::FrameWriter writer(std::move(stream.send));
  const Bytes payload = request.encode();
  VESSIQ_CO_TRY(co_await writer.send(payload.view()));
  (void)co_await writer.close();
  // The closed send half marks the end of the request; the other peer marks the end of its answer
  // in the same way, and the reader goes on until then.
  quic::FrameReader reader(std::move(stream.recv));
  co_return co_await read_joined_answer(reader, answer_len);
}

}  // namespace

// A V4 address uses the first four bytes of `ip`, a V6 address sixteen. The scope id is kept
// because a link-local address is ambiguous without it.
quic::SocketAddr to_endpoint(const proto::SocketAddr& addr) {
  if (addr.family == proto::SocketAddr::Family::V4) {
    asio::ip::address_v4::bytes_type bytes{};
    std::copy_n(addr.ip.begin(), 4, bytes.begin());
    return {asio::ip::address_v4(bytes), addr.port};
  }
  asio::ip::address_v6::bytes_type bytes{};
  std::copy_n(addr.ip.begin(), 16, bytes.begin());
  return {asio::ip::address_v6(bytes, addr.scope_id), addr.port};
}

proto::SocketAddr from_endpoint(const quic::SocketAddr& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v4())
    return proto::SocketAddr::v4(address.to_v4().to_bytes(), endpoint.port());
  const auto v6 = address.to_v6();
  // An IPv4 peer seen through a dual-stack socket arrives as ::ffff:a.b.c.d. Turning that back
  // into V4 gives the peer the same address whichever kind of socket it came through.
  if (v6.is_v4_mapped()) {
    return proto::SocketAddr::v4(asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes(),
                                 endpoint.port());
  }
  return proto::SocketAddr::v6(v6.to_bytes(), endpoint.port(), static_cast<std::uint32_t>(v6.scope_id()));
}

std::string optional_addr_text(const std::optional<proto::SocketAddr>& addr) {
  return addr ? fmt::format("Some({})", addr->to_string()) : std::string("None");
}

// Zero is raised to one slot: without any, nobody could connect and the remainder in `acquire`
// would divide by zero.
ConnectSlots::ConnectSlots(std::size_t slots) {
  slots_.reserve(std::max<std::size_t>(slots, 1));
  for (std::size_t i = 0; i < std::max<std::size_t>(slots, 1); ++i)
    slots_.push_back(std::make_unique<rt::Mutex<std::monostate>>());
}

rt::Task<ConnectSlots::Slot> ConnectSlots::acquire() {
  for (auto& slot : slots_) {
    if (auto free = slot->try_lock())
      co_return std::move(*free);
  }
  // With all slots taken, callers are spread over them in turn: with 4 slots and `next_` at 5,
  // this one queues on slot 5 % 4 = 1. It stays with that slot even if another is released
  // earlier.
  co_return co_await slots_[next_.fetch_add(1) % slots_.size()]->lock();
}

rt::Task<Result<quic::Connection>> connect(const Network& network, const proto::SocketAddr& addr) {
  auto slot = co_await network.connect_slots->acquire();
  co_return co_await connect_in(std::move(slot), network, addr);
}

rt::Task<Result<void>> send_message(SharedNetwork network, proto::SocketAddr addr, proto::Request request) {
  auto slot = co_await network->connect_slots->acquire();  // the limit starts once one is free
  // Copied out before `network` is moved into the task below, after which this handle must not be
  // read.
  const auto limit = network->exchange_timeout;
  co_return co_await within(limit, addr,
                            send_message_once(std::move(slot), std::move(network), addr, std::move(request)));
}

namespace {

// At shutdown the wait for a connect slot counts against the Goodbye's own limit.
rt::Task<Result<void>> send_goodbye_once(SharedNetwork network, proto::SocketAddr addr,
                                         proto::Request goodbye) {
  auto slot = co_await network->connect_slots->acquire();
  co_return co_await send_message_once(std::move(slot), std::move(network), addr, std::move(goodbye));
}

}  // namespace

rt::Task<void> send_goodbye(SharedNetwork network, std::string peer_id, proto::SocketAddr addr,
                            std::chrono::nanoseconds limit) {
  constexpr std::string_view kStartup = "vessiq_peer::startup";
  proto::Request goodbye = proto::Request::Goodbye{std::move(peer_id)};
  auto sent = co_await rt::timeout(limit, send_goodbye_once(std::move(network), addr, std::move(goodbye)));
  // No outer value means that the limit passed, an error inside it that connecting or sending
  // failed. Both end in a warning only; the caller is not told.
  if (!sent) {
    log::warn(kStartup, "Timed out sending Goodbye to {}", addr.to_string());
  } else if (!*sent) {
    log::warn(kStartup, "Failed to send Goodbye to {}: {}", addr.to_string(), sent->error());
  }
}

// A single frame is handed on without copying; a second one makes the bytes move to `joined`,
// where later ones are appended. An empty frame still counts as an answer, unlike a stream that
// ends without any frame.
rt::Task<Result<Bytes>> read_joined_answer(quic::FrameReader<quic::RecvStream>& reader, std::size_t limit) {
  Bytes first;
  std::string joined;
  std::size_t frames = 0;
  for (;;) {
    auto frame = co_await reader.next();
    if (!frame)
      co_return fail(std::move(frame).error());
    if (!*frame)
      break;
    const std::size_t size = frames == 0 ? 0 : (frames == 1 ? first.size() : joined.size());
    // The bytes held never exceed `limit`, so this subtraction cannot wrap, while a sum of sizes
    // might. With a limit of 10 and 7 bytes held, a frame of 3 passes and one of 4 fails.
    if ((*frame)->size() > limit - size)
      co_return fail("answer of more than {} bytes", limit);
    if (frames == 0) {
      first = std::move(**frame);
    } else {
      if (frames == 1)
        joined.assign(first.view());
      joined.append((*frame)->view());
    }
    ++frames;
  }
  if (frames == 0)
    co_return fail("the peer ended the stream without an answer");
  if (frames == 1)
    co_return first;
  co_return Bytes(std::move(joined));
}

ExchangeBounds control_bounds(const Network& network) {
  return {network.exchange_timeout, kMaxAnswerLen};
}

ExchangeBounds file_list_bounds(const Network& network) {
  return {network.file_list_timeout, kMaxFileListLen};
}

rt::Task<Result<proto::Response>> exchange(SharedNetwork network, proto::SocketAddr addr,
                                           proto::Request request) {
  // Taken before `network` is moved away in the call below.
  const auto bounds = control_bounds(*network);
  co_return co_await exchange(std::move(network), addr, std::move(request), bounds);
}

rt::Task<Result<proto::Response>> exchange(SharedNetwork network, proto::SocketAddr addr,
                                           proto::Request request, ExchangeBounds bounds) {
  // The limit starts once a connect slot is free: the wait for one is this peer's own load, not the other's
  // silence, and each holder is bounded by its own limit.
  auto slot = co_await network->connect_slots->acquire();
  // The decoding is this peer's own work (a long file list takes a while on a busy machine): outside the
  // limit.
  VESSIQ_CO_TRY_ASSIGN(auto answer, co_await within(bounds.time, addr,
                                                    exchange_once(std::move(slot), std::move(network), addr,
                                                                  std::move(request), bounds.answer_len)));
  co_return proto::Response::decode(std::move(answer));
}

rt::Task<Result<proto::HelloAck>> exchange_hello(SharedNetwork network, proto::SocketAddr addr,
                                                 proto::Hello hello) {
  proto::Request request = proto::Request::Hello{std::move(hello)};
  VESSIQ_CO_TRY_ASSIGN(auto response, co_await exchange(std::move(network), addr, std::move(request)));
  // Any other kind of response is an error, quoted at bounded length because the other peer
  // decides how long it is.
  if (const auto* ack = std::get_if<proto::Response::HelloAck>(&response.value))
    co_return ack->ack;
  co_return fail("Unexpected response from peer {}: {}", addr.to_string(),
                 json::bounded_text(response.to_text(), json::kTextLimit));
}

// Sends one Ping and judges the peer by the first frame that returns. It sets no time limit, so
// the caller has to bound it as `ping_peer` does. A stream that ends or fails before the answer
// gives false without a log line.
rt::Task<bool> ping_connection(quic::Connection& connection) {
  const auto who = optional_addr_text(from_endpoint(connection.remote_address()));
  auto stream = co_await connection.open_bi();
  if (!stream) {
    log::error(kTarget, "{} failed to open stream: {}", who, stream.error().message());
    co_return false;
  }
  quic::FrameReader reader(std::move(stream->recv));
  quic::FrameWriter writer(std::move(stream->send));
  const Bytes ping = proto::Request(proto::Request::Ping{}).encode();
  if (auto sent = co_await writer.send(ping.view()); !sent) {
    log::error(kTarget, "{} failed to send ping to peer: {}", who, sent.error().message());
    co_return false;
  }
  auto frame = co_await reader.next();
  if (!frame || !*frame)
    co_return false;
  const auto response = proto::Response::decode(std::move(**frame));
  if (std::holds_alternative<proto::Response::Pong>(response.value)) {
    log::trace(kTarget, "{} peer is alive", who);
    co_return true;
  }
  log::error(kTarget, "{} peer sent invalid response to ping: {}", who,
             json::bounded_text(response.to_text(), json::kTextLimit));
  co_return false;
}

rt::Task<Result<bool>> ping_peer(SharedNetwork network, proto::SocketAddr addr) {
  auto slot = co_await network->connect_slots->acquire();  // the limit starts once one is free
  const auto limit = network->exchange_timeout;
  // One deadline covers connecting and pinging: with a limit of 5 s and 3 s spent on connecting,
  // the ping gets 2 s. If nothing is left, the remainder is held at zero.
  const auto deadline = rt::Clock::now() + limit;
  VESSIQ_CO_TRY_ASSIGN(auto connection,
                       co_await within(limit, addr, connect_in(std::move(slot), *network, addr)));
  // A connection that then stays silent is a failed check, not an error.
  const auto left = std::max<std::chrono::nanoseconds>(deadline - rt::Clock::now(), {});
  auto answered = co_await rt::timeout(left, ping_connection(connection));
  // Running out of time here counts as false, so an error from this method means that no
  // connection was made.
  co_return answered.value_or(false);
}

}  // namespace vessiq::peer::net
