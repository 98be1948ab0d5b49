/*
 * Gives applications their handles on QUIC: thin objects that forward each call to a shared
 * connection or server core. `connect_peer` and `Server::accept` yield a `Connection`, whose
 * streams arrive as separate send and receive halves. A handle carries an `AppRef`, and the
 * destruction of that object closes the connection with code 0, so dropping handles is itself a
 * way to close. Stream halves release their side on destruction; once moved from, they answer with
 * an error, an empty value or nothing.
 */
#include <asio/this_coro.hpp>

#include "quic/detail.hpp"

namespace vessiq::quic {

Settings client_settings() {
  Settings s;
  s.idle_timeout = std::chrono::seconds(30);
  return s;
}

Settings server_settings() {
  Settings s;
  s.idle_timeout = std::chrono::seconds(3);
  // A client's requests are small frames, one at a time per stream: a few streams with small windows, so
  // what a client may make the server buffer stays small.
  s.max_streams_bidi = 8;
  s.max_stream_data_remote = 256 << 10;
  // Equals 8 streams times 256 KiB, so every permitted bidirectional stream can fill its initial
  // window at once without exhausting the connection's.
  s.max_data = 2 << 20;
  // Makes `ConnCore` lease an io context instead of running on the caller's.
  s.own_io_context = true;
  return s;
}

namespace {

Error no_stream() { return make_error(Errc::locally_closed, "the stream half was released"); }

}  // namespace

// ---- SendStream ------------------------------------------------------------------------------------------

SendStream& SendStream::operator=(SendStream&& other) noexcept {
  if (this != &other) {
    // Takes over the half held so far and releases it at the end of this block, once the new one
    // is in place. Plain member moves would drop the old stream without `release_send`.
    SendStream old(std::move(*this));
    stream_ = std::move(other.stream_);
    ref_ = std::move(other.ref_);
  }
  return *this;
}

// The release runs before the members go: `ref_` may hold the last `AppRef`, whose end closes the
// connection.
SendStream::~SendStream() {
  if (stream_ && ref_)
    ref_->core->release_send(*stream_);
}

// The coroutine frame owns `bytes` but holds only a pointer to this handle, which must outlive the
// task.
rt::Task<Result<void>> SendStream::write(std::string bytes) {
  if (!stream_)
    co_return fail(no_stream());
  co_return co_await ref_->core->write(stream_, std::move(bytes));
}

rt::Task<Result<void>> SendStream::finish() {
  if (!stream_)
    co_return fail(no_stream());
  co_return co_await ref_->core->finish(stream_);
}

std::string SendStream::take_spare() {
  return stream_ ? ref_->core->take_spare(*stream_) : std::string();
}

void SendStream::reset(std::uint64_t code) {
  if (stream_)
    ref_->core->reset_stream(*stream_, code);
}

// -1 cannot clash with a real stream, as QUIC ids start at 0.
std::int64_t SendStream::id() const { return stream_ ? stream_->id : -1; }

// ---- RecvStream ------------------------------------------------------------------------------------------

RecvStream& RecvStream::operator=(RecvStream&& other) noexcept {
  if (this != &other) {
    RecvStream old(std::move(*this));
    stream_ = std::move(other.stream_);
    ref_ = std::move(other.ref_);
  }
  return *this;
}

RecvStream::~RecvStream() {
  if (stream_ && ref_)
    ref_->core->release_recv(*stream_);
}

rt::Task<Result<std::optional<std::string>>> RecvStream::read() {
  if (!stream_)
    co_return fail(no_stream());
  co_return co_await ref_->core->read(stream_);
}

void RecvStream::hold_credit() {
  if (stream_)
    ref_->core->hold_credit(*stream_);
}

void RecvStream::consume(std::uint64_t bytes) {
  if (stream_)
    ref_->core->consume(*stream_, bytes);
}

void RecvStream::stop(std::uint64_t code) {
  if (stream_)
    ref_->core->stop_stream(*stream_, code);
}

std::int64_t RecvStream::id() const { return stream_ ? stream_->id : -1; }

// ---- Connection ------------------------------------------------------------------------------------------

rt::Task<Result<Stream>> Connection::open_bi() { return core_->open_bi(ref_); }
rt::Task<Result<Stream>> Connection::accept_bi() { return core_->accept_bi(ref_); }
Result<void> Connection::set_keep_alive(bool on) { return core_->set_keep_alive(on); }
SocketAddr Connection::remote_address() const { return core_->remote_address(); }
PeerParams Connection::peer_params() const { return core_->peer_params(); }
DatagramSizes Connection::datagram_sizes() const {
  return core_->datagram_sizes();
}
// The first close wins: on a connection already closed, the core keeps its earlier error and sends
// nothing.
void Connection::close(std::uint64_t code) {
  core_->close(code, make_error(Errc::locally_closed, "connection closed locally"));
}
rt::Task<Error> Connection::closed() { return core_->closed(); }
rt::Executor Connection::executor() const { return core_->executor(); }

rt::Task<Result<Connection>> connect_peer(const Identity& identity, const SocketAddr& address,
                                          const Settings& settings) {
  const auto executor = co_await asio::this_coro::executor;
  VESSIQ_CO_TRY_ASSIGN(auto core, detail::ConnCore::make_client(executor, identity, address, settings));
  // Held across the wait: a cancelled connect drops it, which closes the attempt and its socket.
  auto ref = std::make_shared<detail::AppRef>(core);
  // Posts the receive loop and the first flush, without which the handshake awaited next could not
  // progress.
  core->start();
  VESSIQ_CO_TRY(co_await core->wait_handshake());
  Connection connection;
  connection.core_ = std::move(core);
  // Moved along so that the `AppRef` survives this frame; its destruction here would close the new
  // connection.
  connection.ref_ = std::move(ref);
  co_return connection;
}

// ---- Server ----------------------------------------------------------------------------------------------

Result<Server> Server::bind(const rt::Executor& executor, const Identity& identity, const SocketAddr& address,
                            const Settings& settings) {
  auto core = std::make_shared<detail::ServerCore>(executor, settings);
  VESSIQ_TRY(core->open(identity, address));
  core->start();
  return Server(std::move(core));
}

Server::~Server() {
  if (core_)
    core_->close();
}

SocketAddr Server::local_address() const { return core_->local_; }

rt::Task<std::optional<Connection>> Server::accept() {
  // This copy keeps the core, and the channel inside it, alive while `recv` waits, even if the
  // `Server` is destroyed meanwhile.
  auto core = core_;
  co_return co_await core->accept_rx_->recv();
}

void Server::close() { core_->close(); }

}  // namespace vessiq::quic
