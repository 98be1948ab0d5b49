#include "peer/download/transport.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <span>

#include "json/debug_format.hpp"
#include "log/log.hpp"
#include "peer/download/endgame.hpp"
#include "peer/download/paths.hpp"
#include "proto/request.hpp"
#include "quic/frame.hpp"
#include "rt/race.hpp"
#include "util/saturating.hpp"

namespace vessiq::peer::download {

namespace {

constexpr std::string_view kTarget = "vessiq_peer::download::transport";
// How long a stream may stay open once every byte of its chunk has arrived: its end is awaited to catch a
// peer that sends more than asked, but a peer that never finishes the stream has still delivered the chunk.
constexpr auto kEndOfChunkWait = std::chrono::seconds(5);
// The least a chunk's stream must bring in each stall limit (less only when less of the chunk is left): a
// peer that sends a few bytes now and then would otherwise hold the chunk for ever.
constexpr std::uint64_t kMinBytesPerStallLimit = 64 << 10;
// Bytes gathered before one write: fewer thread hand-offs per byte, well inside a stream's receive window.
constexpr std::uint64_t kWriteBatch = 1 << 20;
// How often a stream tells that its peer is sending.
constexpr auto kHeardInterval = std::chrono::seconds(1);
// The application code of a stream stopped because another peer delivered its chunk first.
constexpr std::uint64_t kDeliveredElsewhere = 0x10;

std::vector<ChunkOutcome> fail_all(std::vector<DownloadChunk> chunks, const SocketAddr& peer,
                                   const std::string& text) {
  std::vector<ChunkOutcome> out;
  out.reserve(chunks.size());
  for (auto& chunk : chunks)
    out.push_back(ChunkOutcome{std::move(chunk), peer, fail(Error(text))});
  return out;
}

// Connects from the runtime's own executor: a connection made inside a race or join group would take that
// group's strand as its executor.
rt::Task<Result<quic::Connection>> connect_on_runtime(net::SharedNetwork network, SocketAddr peer) {
  const quic::SocketAddr endpoint = net::to_endpoint(peer);
  const quic::Settings settings = download_settings(network->client);
  co_return co_await asio::co_spawn(rt::Runtime::current()->executor(),
                                    quic::connect_peer(network->identity, endpoint, settings),
                                    asio::use_awaitable);
}

rt::Task<Result<quic::Stream>> open_chunk_stream(quic::Connection& connection, const std::string& game_id,
                                                 const DownloadChunk& chunk) {
  VESSIQ_CO_TRY_ASSIGN(auto stream, co_await connection.open_bi());
  const proto::Request request =
      proto::Request::GetGameFileChunk{game_id, chunk.relative_path, chunk.offset, chunk.length};
  VESSIQ_CO_TRY_ASSIGN(auto frame, quic::encode_frame(request.encode().view()));
  VESSIQ_CO_TRY(co_await stream.send.write(std::move(frame)));
  VESSIQ_CO_TRY(co_await stream.send.finish());
  co_return stream;
}

// The chunk's stream with its request sent, or "failed to open chunk stream: {}"; a peer that grants no
// stream or takes no request for the stall limit fails the chunk as stalled.
rt::Task<Result<quic::Stream>> open_within(rt::Duration stall_limit, quic::Connection& connection,
                                           const std::string& game_id, const DownloadChunk& chunk) {
  auto opened = co_await rt::timeout(stall_limit, open_chunk_stream(connection, game_id, chunk));
  if (!opened) {
    co_return fail("Stalled chunk download: no stream or no request taken for {} ms for file {} at offset {}",
                   std::chrono::duration_cast<std::chrono::milliseconds>(stall_limit).count(),
                   json::bounded_text(chunk.relative_path), chunk.offset);
  }
  if (!*opened)
    co_return fail("failed to open chunk stream: {}", opened->error());
  co_return std::move(**opened);
}

// Where a chunk's stream stands: what has arrived of the chunk, and the window of one stall limit in which
// the peer must send `kMinBytesPerStallLimit` (or the rest of the chunk, when less); a window that brought
// them starts the next one.
struct StreamWatch {
  const DownloadChunk& chunk;
  rt::Duration stall_limit;
  std::uint64_t received = 0;
  rt::Clock::time_point window_end{};
  std::uint64_t window_start = 0;  // `received` when the window began
  std::uint64_t window_needs = 0;
  rt::Clock::time_point heard_due{};  // when the peer's sending is next told
};

// Tells that the peer is sending, at most once per `kHeardInterval` on this stream: a peer that is busy
// serving us has not fallen silent, whatever its answers to new connections.
void tell_heard(const PeerTransfer& ctx, StreamWatch& watch) {
  if (!ctx.heard)
    return;
  const auto now = rt::Clock::now();
  if (now >= watch.heard_due && ctx.heard(ctx.peer))
    watch.heard_due = now + kHeardInterval;
}

// Starts the next window once the current one has brought what it needs (the first at once).
void advance_window(StreamWatch& watch) {
  if (watch.window_end != rt::Clock::time_point{} && watch.received - watch.window_start < watch.window_needs)
    return;
  const std::uint64_t left = watch.chunk.length - std::min(watch.received, watch.chunk.length);
  watch.window_end = rt::Clock::now() + watch.stall_limit;
  watch.window_start = watch.received;
  watch.window_needs = std::min(kMinBytesPerStallLimit, left);
}

Error stalled_chunk(const StreamWatch& watch) {
  const auto& chunk = watch.chunk;
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(watch.stall_limit).count();
  const std::uint64_t brought = watch.received - watch.window_start;
  if (brought == 0) {
    return Error(fmt::format(
        "Stalled chunk download: no data for {} ms after {} of {} bytes for file {} at offset {}", limit,
        watch.received, chunk.length, json::bounded_text(chunk.relative_path), chunk.offset));
  }
  return Error(fmt::format(
      "Stalled chunk download: {} bytes in {} ms, fewer than {}, after {} of {} bytes for file {} at offset "
      "{}",
      brought, limit, watch.window_needs, watch.received, chunk.length,
      json::bounded_text(chunk.relative_path), chunk.offset));
}

// The next block of the stream. Once the chunk is complete, its end is awaited for `kEndOfChunkWait` only.
rt::Task<Result<std::optional<std::string>>> next_block(quic::RecvStream& recv, StreamWatch& watch) {
  const auto& chunk = watch.chunk;
  advance_window(watch);
  if (chunk.length == 0 || watch.received < chunk.length)
    co_return co_await recv.read();
  auto block = co_await rt::timeout(kEndOfChunkWait, recv.read());
  if (block)
    co_return std::move(*block);
  co_return std::optional<std::string>();
}

// Wakes at the end of each window, not at each block: a window that has not brought what it needs by then
// fails the chunk.
rt::Task<Error> watch_for_stall(StreamWatch& watch) {
  for (;;) {
    advance_window(watch);
    if (rt::Clock::now() >= watch.window_end)
      co_return stalled_chunk(watch);
    co_await rt::sleep_until(watch.window_end);
  }
}

// Runs a chunk's transfer beside the watch of its stream, which ends it as stalled once a window passed
// without bringing what it needs.
rt::Task<Result<void>> watched(StreamWatch& watch, rt::Task<Result<void>> transfer) {
  auto outcome = co_await rt::race(std::move(transfer), watch_for_stall(watch));
  if (outcome.index() == 1)
    co_return fail(std::move(std::get<1>(outcome)));
  co_return std::move(std::get<0>(outcome));
}

Error incomplete_file_chunk(const DownloadChunk& chunk, std::uint64_t received) {
  return Error(
      fmt::format("Incomplete chunk download: expected {} bytes, received {} bytes for file {} at offset {}",
                  chunk.length, received, json::bounded_text(chunk.relative_path), chunk.offset));
}

Result<platform::File> open_target(const PeerTransfer& ctx, const DownloadChunk& chunk) {
  VESSIQ_TRY_ASSIGN(const auto path, resolve_game_path(ctx.game_dir, ctx.game_id, chunk.relative_path));
  VESSIQ_TRY_ASSIGN(auto file, with_context(platform::File::open_write(path), "failed to open {} for writing",
                                            json::bounded_text(chunk.relative_path)));
  if (chunk.offset == 0 && chunk.length == 0)
    VESSIQ_TRY(file.set_len(0));
  return file;
}

// Blocks read but not yet written, and the credit they hold back from the sender.
struct WriteBatch {
  std::uint64_t at = 0;               // the file offset of the first block
  std::vector<std::string> blocks{};  // adjacent, inside the chunk's range
  std::uint64_t bytes = 0;            // in the blocks
  std::uint64_t credit = 0;           // bytes read for this batch, surplus included
};

// Writes the batch in one job of the blocking pool, then credits its bytes and gives their flow-control
// credit back to the sender.
rt::Task<Result<void>> flush_batch(WriteBatch& batch, platform::File& file, InFlightGuard& guard,
                                   quic::RecvStream& recv) {
  if (batch.bytes > 0) {
    VESSIQ_CO_TRY(co_await rt::spawn_blocking(
        [&file, &batch]() -> Result<void> { return file.write_parts_at(batch.at, batch.blocks); }));
  }
  record_chunk_bytes(guard, batch.credit);
  recv.consume(batch.credit);
  batch.at += batch.bytes;
  batch.blocks.clear();
  batch.bytes = batch.credit = 0;
  co_return Result<void>{};
}

// Writes the blocks at their place as they arrive, several adjacent ones in one job; only bytes inside
// [offset, offset + length) ever reach the file, and a peer that sends more fails the chunk.
rt::Task<Result<void>> receive_into_file(quic::RecvStream& recv, const PeerTransfer& ctx,
                                         platform::File& file, InFlightGuard& guard, StreamWatch& watch) {
  const DownloadChunk& chunk = watch.chunk;
  WriteBatch batch{.at = chunk.offset};
  std::uint64_t& received = watch.received;
  for (;;) {
    VESSIQ_CO_TRY_ASSIGN(auto block, co_await next_block(recv, watch));
    if (!block)
      break;
    tell_heard(ctx, watch);
    const std::uint64_t room = chunk.length - std::min(received, chunk.length);
    const std::size_t size = block->size();
    const std::size_t in_range = static_cast<std::size_t>(std::min<std::uint64_t>(size, room));
    received = saturating_add(received, size);
    batch.credit += size;
    if (in_range > 0) {
      block->resize(in_range);
      batch.bytes += in_range;
      batch.blocks.push_back(std::move(*block));
    }
    if (in_range < size) {
      VESSIQ_CO_TRY(co_await flush_batch(batch, file, guard, recv));
      co_return fail(incomplete_file_chunk(chunk, received));
    }
    if (batch.bytes >= kWriteBatch || (chunk.length != 0 && received >= chunk.length))
      VESSIQ_CO_TRY(co_await flush_batch(batch, file, guard, recv));
  }
  VESSIQ_CO_TRY(co_await flush_batch(batch, file, guard, recv));
  if (chunk.length != 0 && received != chunk.length)
    co_return fail(incomplete_file_chunk(chunk, received));
  co_return Result<void>{};
}

rt::Task<Result<void>> download_chunk_to_file(quic::RecvStream& recv, const PeerTransfer& ctx,
                                              const DownloadChunk& chunk, rt::Duration stall_limit) {
  VESSIQ_CO_TRY_ASSIGN(auto file, co_await rt::spawn_blocking([&] { return open_target(ctx, chunk); }));
  auto guard = register_in_flight(ctx.progress, ctx.peer, chunk.relative_path, chunk.offset, chunk.length);
  recv.hold_credit();
  StreamWatch watch{.chunk = chunk, .stall_limit = stall_limit};
  VESSIQ_CO_TRY(co_await watched(watch, receive_into_file(recv, ctx, file, guard, watch)));
  co_return co_await rt::spawn_blocking(
      [&] { return verify_chunk_on_disk(file, chunk.offset, chunk.length); });
}

// Collects the chunk in memory, never more than its planned length.
rt::Task<Result<void>> receive_version_ini(quic::RecvStream& recv, const PeerTransfer& ctx,
                                           InFlightGuard& guard, StreamWatch& watch, std::string& buffer) {
  const DownloadChunk& chunk = watch.chunk;
  for (;;) {
    watch.received = buffer.size();
    VESSIQ_CO_TRY_ASSIGN(auto block, co_await next_block(recv, watch));
    if (!block)
      break;
    tell_heard(ctx, watch);
    record_chunk_bytes(guard, block->size());
    const std::uint64_t total = saturating_add(buffer.size(), block->size());
    if (total > chunk.length) {
      co_return fail(
          "Incomplete version.ini chunk download: expected {} bytes, received {} bytes at offset {}",
          chunk.length, total, chunk.offset);
    }
    buffer += *block;
  }
  co_return Result<void>{};
}

// The version.ini chunk, copied into the sentinel once complete.
rt::Task<Result<void>> download_version_ini_chunk(quic::RecvStream& recv, VersionIniSentinel& sentinel,
                                                  const PeerTransfer& ctx, const DownloadChunk& chunk,
                                                  rt::Duration stall_limit) {
  auto guard = register_in_flight(ctx.progress, ctx.peer, chunk.relative_path, chunk.offset, chunk.length);
  std::string buffer;
  buffer.reserve(static_cast<std::size_t>(std::min(chunk.length, kMaxVersionIniSize)));
  StreamWatch watch{.chunk = chunk, .stall_limit = stall_limit};
  VESSIQ_CO_TRY(co_await watched(watch, receive_version_ini(recv, ctx, guard, watch, buffer)));
  if (chunk.length != 0 && buffer.size() != chunk.length) {
    co_return fail("Incomplete version.ini chunk download: expected {} bytes, received {} bytes at offset {}",
                   chunk.length, buffer.size(), chunk.offset);
  }
  co_return co_await sentinel.write_chunk(chunk.offset, buffer);
}

rt::Task<Result<void>> transfer_chunk(quic::RecvStream& recv, const PeerTransfer& ctx,
                                      const DownloadChunk& chunk, rt::Duration stall_limit) {
  if (ctx.sentinel && chunk.relative_path == ctx.sentinel->relative_path())
    co_return co_await download_version_ini_chunk(recv, *ctx.sentinel, ctx, chunk, stall_limit);
  co_return co_await download_chunk_to_file(recv, ctx, chunk, stall_limit);
}

Error delivered_elsewhere(const DownloadChunk& chunk) {
  return Error(fmt::format("chunk {} at offset {} was delivered by another peer",
                           json::bounded_text(chunk.relative_path), chunk.offset));
}

// The chunk's transfer, as one of the board's when there is one: stopped once another peer delivered it.
rt::Task<Result<void>> transfer_on_board(quic::RecvStream& recv, const PeerTransfer& ctx,
                                         const DownloadChunk& chunk, rt::Duration stall_limit) {
  if (!ctx.board)
    co_return co_await transfer_chunk(recv, ctx, chunk, stall_limit);
  auto entry = ctx.board->begin(chunk, ctx.peer, [&recv] { recv.stop(kDeliveredElsewhere); });
  if (!entry)
    co_return fail(delivered_elsewhere(chunk));
  auto result = co_await transfer_chunk(recv, ctx, chunk, stall_limit);
  if (result)
    entry->deliver();
  co_return result;
}

// One started chunk, spawned by the peer loop; its outcome goes back on `done`.
rt::Task<void> run_transfer(quic::Stream stream, DownloadChunk chunk, std::shared_ptr<const PeerTransfer> ctx,
                            rt::Duration stall_limit, rt::Sender<ChunkOutcome> done) {
  auto result = co_await rt::catch_panic(transfer_on_board(stream.recv, *ctx, chunk, stall_limit));
  { auto finished = std::move(stream); }  // the stream goes before the loop may open the next one
  (void)done.send(ChunkOutcome{std::move(chunk), ctx->peer, std::move(result)});
}

// Ends the peer loop on cancellation: closing the connection makes every running transfer fail at once; they
// have all ended when this returns.
rt::Task<Error> abandon(quic::Connection& connection, rt::Receiver<ChunkOutcome>& done, std::size_t running,
                        const std::string& game_id) {
  connection.close();
  for (; running > 0; --running)
    (void)co_await done.recv();
  co_return cancelled_error(game_id);
}

rt::Task<Result<std::vector<ChunkOutcome>>> download_chunks_from_peer(PeerTransfer transfer,
                                                                      quic::Connection& connection,
                                                                      rt::Duration stall_limit) {
  std::deque<DownloadChunk> queue(std::make_move_iterator(transfer.chunks.begin()),
                                  std::make_move_iterator(transfer.chunks.end()));
  transfer.chunks.clear();
  const auto ctx = std::make_shared<const PeerTransfer>(std::move(transfer));
  // Transfers run on the connection's own thread, beside the packets they read.
  const auto executor = connection.executor();
  auto channel = rt::unbounded_channel<ChunkOutcome>();
  auto& done_tx = channel.first;
  auto& done_rx = channel.second;
  std::vector<ChunkOutcome> outcomes;
  std::size_t running = 0;
  for (;;) {
    while (running < kMaxInFlightChunksPerPeer && !queue.empty()) {
      DownloadChunk chunk = std::move(queue.front());
      queue.pop_front();
      if (ctx->cancel.is_cancelled())
        co_return fail(co_await abandon(connection, done_rx, running, ctx->game_id));
      if (ctx->board && ctx->board->delivered(chunk)) {
        Error skipped = delivered_elsewhere(chunk);
        outcomes.push_back(ChunkOutcome{std::move(chunk), ctx->peer, fail(std::move(skipped))});
        continue;
      }
      log::info(kTarget, "Downloading chunk {} (offset {}, length {}) from {}",
                json::bounded_text(chunk.relative_path), chunk.offset, chunk.length, ctx->peer.to_string());
      auto opened = co_await rt::race(open_within(stall_limit, connection, ctx->game_id, chunk),
                                      ctx->cancel.cancelled());
      if (opened.index() == 1)
        co_return fail(co_await abandon(connection, done_rx, running, ctx->game_id));
      auto& stream = std::get<0>(opened);
      if (!stream) {
        const std::string text = stream.error().chain();
        outcomes.push_back(ChunkOutcome{std::move(chunk), ctx->peer, fail(Error(text))});
        for (auto& queued : queue) {
          outcomes.push_back(
              ChunkOutcome{std::move(queued), ctx->peer,
                           fail("peer stream unavailable after earlier open failure: {}", text)});
        }
        queue.clear();
        break;
      }
      rt::spawn(executor, run_transfer(std::move(*stream), std::move(chunk), ctx, stall_limit, done_tx));
      ++running;
    }
    if (running == 0)
      co_return outcomes;
    auto next = co_await rt::race(done_rx.recv(), ctx->cancel.cancelled());
    if (next.index() == 1)
      co_return fail(co_await abandon(connection, done_rx, running, ctx->game_id));
    outcomes.push_back(std::move(*std::get<0>(next)));
    --running;
  }
}

// Closes the connection when the transfer ends in any way, so no spawned transfer outlives it for long.
struct CloseOnExit {
  quic::Connection& connection;
  ~CloseOnExit() { connection.close(); }
};

}  // namespace

quic::Settings download_settings(quic::Settings client) {
  client.max_stream_data_local = kDownloadStreamWindow;
  client.max_data = kDownloadStreamWindow * kMaxInFlightChunksPerPeer;
  client.own_io_context = true;  // peers side by side never take turns on one thread
  return client;
}

rt::Task<Result<std::vector<ChunkOutcome>>> download_from_peer(PeerTransfer transfer,
                                                               net::SharedNetwork network) {
  if (transfer.chunks.empty())
    co_return std::vector<ChunkOutcome>{};
  if (transfer.cancel.is_cancelled())
    co_return fail(cancelled_error(transfer.game_id));
  auto connected = co_await rt::race(connect_on_runtime(network, transfer.peer), transfer.cancel.cancelled());
  if (connected.index() == 1)
    co_return fail(cancelled_error(transfer.game_id));
  auto& connection = std::get<0>(connected);
  if (!connection) {
    co_return fail_all(std::move(transfer.chunks), transfer.peer,
                       fmt::format("peer connection failed: {}", connection.error()));
  }
  CloseOnExit closer{*connection};
  if (auto keep_alive = connection->set_keep_alive(true); !keep_alive) {
    co_return fail_all(std::move(transfer.chunks), transfer.peer,
                       fmt::format("peer connection failed: {}", keep_alive.error()));
  }
  co_return co_await download_chunks_from_peer(
      std::move(transfer), *connection, std::chrono::duration_cast<rt::Duration>(network->chunk_stall_limit));
}

PeerFetch quic_peer_fetch(net::SharedNetwork network, PeerHeard heard) {
  return [network = std::move(network), heard = std::move(heard)](PeerTransfer transfer) {
    if (!transfer.heard)
      transfer.heard = heard;
    return download_from_peer(std::move(transfer), network);
  };
}

Result<void> verify_chunk_on_disk(const platform::File& file, std::uint64_t offset, std::uint64_t length) {
  if (length == 0)
    return {};
  VESSIQ_TRY_ASSIGN(const auto status, file.status());
  if (status.size < offset + length) {
    return fail("File integrity check failed: file size {} is less than expected {} (offset: {})",
                status.size, offset + length, offset);
  }
  return {};
}

}  // namespace vessiq::peer::download
