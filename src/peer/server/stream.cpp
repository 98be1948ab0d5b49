/*
 * Serves the peer protocol on accepted connections: a connection task accepts bidirectional
 * streams and spawns a tracked task for each, which decodes frame after frame into a request and
 * dispatches it. The response writer moves into the handler and comes back as its result, so the
 * next request on a stream is read only after the previous one is done. File requests pass a path
 * rule and a transferability check before any bytes are streamed. A Goodbye that does not come
 * from the peer's recorded address is settled by a separate task that pings that address.
 */
#include "peer/server/stream.hpp"

#include <algorithm>

#include "json/debug_format.hpp"
#include "log/log.hpp"
#include "peer/game_folder.hpp"
#include "peer/library/game_root.hpp"
#include "peer/library/listing.hpp"
#include "peer/net/file_stream.hpp"
#include "peer/net/network.hpp"
#include "peer/server/delta.hpp"
#include "peer/server/handshake.hpp"
#include "platform/win_path.hpp"
#include "rt/race.hpp"
#include "rt/time.hpp"
#include "util/utf8.hpp"

namespace vessiq::peer::server {

namespace {

constexpr std::string_view kServer = "vessiq_peer::services::server";
constexpr std::string_view kStream = "vessiq_peer::services::stream";
constexpr std::string_view kPeer = "vessiq_peer::peer";
/// How long a request under way (a file transfer) may go on once the runtime stops.
constexpr auto kShutdownGrace = std::chrono::seconds(2);
/// The blocks a long answer is written in: each goes into the stream's send buffer without a copy.
constexpr std::size_t kAnswerBlockLen = 1 << 20;

// Returns a copy, so the lock on the slot is not held while files are listed or streamed from the
// directory.
rt::Task<std::filesystem::path> current_game_dir(const PeerCtx& ctx) {
  co_return *co_await ctx.game_dir->read();
}

// The games are copied out while the database guard is held, and that guard is gone before the
// operations lock is taken, so the two are not held together. A database that is not loaded yet
// gives an empty list, not an error.
rt::Task<ResponseWriter> answer_list_games(const PeerCtx& ctx, ResponseWriter writer) {
  log::info(kStream, "Received ListGames request from peer");
  std::vector<db::Game> games;
  {
    auto db = co_await ctx.local_game_db->read();
    if (*db) {
      for (const auto* game : db::all_games_sorted(**db))
        games.push_back(*game);
    } else {
      log::info(kStream, "Local game database not yet loaded, responding with empty game list");
    }
  }
  // Games with an operation under way are left out of the answer. With nothing to filter, the
  // operations lock is not taken at all.
  if (!games.empty()) {
    auto busy = co_await ctx.operations->read_operations();
    std::erase_if(games, [&](const db::Game& game) { return busy->contains(game.id); });
  }
  proto::Response answer = proto::Response::ListGames{std::move(games)};
  co_return co_await send_response(std::move(writer), std::move(answer), "ListGames");
}

// Only a failure to determine a file size is reported as an internal error with its text. A game
// that is not transferable and every other listing failure look the same to the requester:
// GameNotFound.
rt::Task<proto::Response> game_files_answer(const PeerCtx& ctx, std::string id) {
  const auto game_dir = co_await current_game_dir(ctx);
  if (!co_await is_game_transferable(ctx, game_dir, id))
    co_return proto::Response::GameNotFound{id};
  auto files = co_await library::list_game_files(id, game_dir);
  if (files)
    co_return proto::Response::GetGame{id, std::move(*files)};
  const auto text = files.error().to_string();
  if (files.error().kind() == library::LocalGamesError::Kind::FileSizeDetermination) {
    log::error(kStream, "File size determination error for game {}: {}", json::bounded_text(id), text);
    co_return proto::Response::InternalPeerError{text};
  }
  log::error(kStream, "Failed to get game file descriptions for {}: {}", json::bounded_text(id), text);
  co_return proto::Response::GameNotFound{id};
}

// Common form of the two file requests. A whole file has offset 0 and no length, while a chunk
// carries both; the presence of a length also selects which failure message is logged.
struct FileRequest {
  std::string game_id;
  std::string relative_path;
  std::uint64_t offset;
  std::optional<std::uint64_t> length;
  std::string_view kind;  // "GetGameFileData" or "GetGameFileChunk"
};

// Takes the raw send stream out of the frame writer for the file transfer and wraps it in a new
// writer at the end. A declined request gets no error response: the stream is finished without a
// byte written by this function. A transfer that fails is only logged, and the writer is handed
// back all the same.
rt::Task<ResponseWriter> serve_file(const PeerCtx& ctx, ResponseWriter writer, FileRequest request,
                                    const std::optional<proto::SocketAddr>& remote) {
  auto send = std::move(writer).release();
  const auto game_dir = co_await current_game_dir(ctx);
  const std::string label = remote ? remote->to_string() : std::string("<unknown>");
  if (co_await is_servable_path(ctx, game_dir, request.game_id, request.relative_path)) {
    auto sent = co_await net::stream_file_range(send, label, game_dir, request.relative_path, request.offset,
                                                request.length);
    if (!sent && request.length) {
      log::error(kPeer, "{} failed to stream chunk {}/{} offset {} length {}: {}", label,
                 json::bounded_text(request.game_id), json::bounded_text(request.relative_path),
                 request.offset, *request.length, sent.error().message());
    } else if (!sent) {
      log::error(kPeer, "{} failed to stream file {}: {}", label, json::bounded_text(request.relative_path),
                 sent.error().message());
    }
  } else {
    log::info(kStream, "Declining {} for {} because the game is not currently transferable", request.kind,
              json::bounded_text(request.relative_path));
    (void)co_await send.finish();
  }
  co_return ResponseWriter(std::move(send));
}

// Call this only after the write guard on the peer table is gone, as both callers do: the two
// emitters are handed that same table. The removed entry is passed by value from the table, so its
// address is still at hand.
rt::Task<void> report_goodbye_removal(const PeerCtx& ctx, const EventSender& tx, const PeerEntry& removed) {
  co_await emit_peer_lost(tx, ctx.peer_db, removed.addr);
  co_await emit_peer_game_list(ctx.peer_db, tx);
}

// A Goodbye that no address matched: the peer leaves only when its recorded address no longer answers a ping.
rt::Task<void> check_goodbye(PeerCtx ctx, EventSender tx, std::string peer_id, proto::SocketAddr recorded) {
  // No table lock is held while the ping is awaited, so other tasks can go on using the table. The
  // entry may therefore change in the meantime and has to be looked up again below.
  const auto ping = co_await net::ping_peer(ctx.network, recorded);
  // A ping that fails counts the same as one that reports no answer.
  const bool alive = ping && *ping;
  std::optional<PeerEntry> removed;
  {
    auto table = co_await ctx.peer_db->write();
    auto* entry = table->find(peer_id);
    if (entry != nullptr && entry->addr == recorded) {  // else it moved or left meanwhile
      if (alive) {
        entry->last_seen = std::chrono::steady_clock::now();
      } else {
        removed = table->remove_peer(peer_id);
      }
    }
  }
  // Clears the mark set by handle_goodbye, so that a later Goodbye for this peer can start a new
  // check.
  ctx.goodbye_checks->erase(peer_id);
  if (alive) {
    log::info(kStream, "Peer {} still answers at {}; keeping it", json::bounded_text(peer_id),
              recorded.to_string());
  } else if (removed) {
    log::info(kStream, "Peer {} no longer answers at {}; removing it", json::bounded_text(peer_id),
              recorded.to_string());
    co_await report_goodbye_removal(ctx, tx, *removed);
  }
}

rt::Task<void> check_goodbye_task(PeerCtx ctx, EventSender tx, std::string peer_id,
                                  proto::SocketAddr recorded) {
  // The token is copied out first because ctx is moved into the check within the same call, and
  // the order in which the two arguments are evaluated is not specified.
  const auto shutdown = ctx.shutdown;
  co_await rt::race(shutdown.cancelled(),
                    check_goodbye(std::move(ctx), std::move(tx), std::move(peer_id), recorded));
}

rt::Task<void> handle_goodbye(const PeerCtx& ctx, const EventSender& tx, std::string peer_id,
                              std::optional<proto::SocketAddr> remote) {
  log::info(kStream, "Received Goodbye from peer {}", json::bounded_text(peer_id));
  std::optional<PeerEntry> removed;
  std::optional<proto::SocketAddr> recorded;
  {
    auto table = co_await ctx.peer_db->write();
    // A Goodbye takes effect at once only if the sender's address is the one recorded for the peer
    // it names. If a Goodbye naming peer A arrives from peer B's address, the lookup yields B, A
    // stays in the table and its recorded address is kept for the check below. A peer that is not
    // in the table leaves both optionals empty, and nothing further happens.
    if (remote && table->peer_id_for_addr(*remote) == peer_id) {
      removed = table->remove_peer(peer_id);
    } else if (const auto* entry = table->find(peer_id)) {
      recorded = entry->addr;
    }
  }
  if (removed) {
    // The table guard ended with the scope above, so the events go out without it. For the other
    // case, insert succeeds only when no check of this peer is pending, which keeps repeated
    // Goodbyes from piling up pings.
    co_await report_goodbye_removal(ctx, tx, *removed);
  } else if (recorded && ctx.goodbye_checks->insert(peer_id)) {
    log::info(kStream, "Goodbye for peer {} sent from {}; checking its address {}",
              json::bounded_text(peer_id), net::optional_addr_text(remote), recorded->to_string());
    const auto executor = co_await asio::this_coro::executor;
    ctx.task_tracker.spawn(executor, check_goodbye_task(ctx, tx, std::move(peer_id), *recorded));
  }
}

// The throttle's cause of a failure: where it happened and its transport category.
std::string failure_cause(std::string_view where, const Error& error) {
  const auto errc = quic::errc_of(error);
  // Errors without a transport category all get the number 0, so at one place they share a single
  // throttle cause.
  return fmt::format("{} {}", where, errc ? static_cast<int>(*errc) : 0);
}

void log_stream_failure(log::Throttle& failures, const std::string& who, const Error& error) {
  // A close by the peer returns before the throttle is asked, so ordinary closes take no part in
  // its counting.
  if (quic::errc_of(error) == quic::Errc::application_closed) {
    log::debug(kStream, "{} peer stream error: {}", who, error.message());
    return;
  }
  // An empty result means that this cause was logged recently and the line is dropped; otherwise
  // the value feeds the note on how many were left out.
  if (const auto left_out = failures.admit(failure_cause("stream", error)))
    log::error(kStream, "{} peer stream error: {}{}", who, error.message(), log::left_out_note(*left_out));
}

// Completes once the runtime has been stopping for `kShutdownGrace`.
rt::Task<void> shutdown_grace_over(rt::CancellationToken shutdown) {
  co_await shutdown.cancelled();
  co_await rt::sleep(kShutdownGrace);
}

}  // namespace

// Judges the text of the path alone, segment by segment, skipping empty and "." segments. For game
// "g1", "g1//./data.bin" reduces to "g1" and "data.bin" and passes; "g1/../g2/x" fails at "..";
// "g2/x" fails because its first segment is another game. A path with no segments left is refused.
bool is_admissible_path(std::string_view game_id, std::string_view relative_path) {
  std::vector<std::string_view> parts;
  // The loop splits only at '/', so separators must be unified before it. The collected parts are
  // views into this string, which has to outlive them.
  const std::string normalized = platform::winpath::to_forward_slashes(relative_path);
  std::string_view rest = normalized;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const auto part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (part.empty() || part == ".")
      continue;
    // Any ".." is refused outright, even one that would stay inside the game folder, such as
    // "g1/a/../b", so no resolving of segments is needed.
    if (part == "..")
      return false;
    parts.push_back(part);
  }
  if (parts.empty() || game_folder::is_local_name(parts[0]) || parts[0] != game_id)
    return false;
  // A single segment names the game folder itself and has no child to test. Only the segment
  // directly below the game folder is compared; a deeper folder with the local name is not refused
  // here.
  return parts.size() < 2 || !game_folder::is_local_name(parts[1]);
}

rt::Task<bool> is_game_transferable(const PeerCtx& ctx, std::filesystem::path game_dir, std::string game_id) {
  // Both read guards stay alive until the blocking job has returned, because the job reads them
  // through references. Writers of the operations and the catalog therefore wait until the check
  // is done.
  auto busy = co_await ctx.operations->read_operations();
  auto catalog = co_await ctx.catalog->read();
  co_return co_await rt::spawn_blocking(
      [&] { return library::is_locally_servable(game_dir, game_id, busy->contains(game_id), *catalog); });
}

rt::Task<bool> is_servable_path(const PeerCtx& ctx, std::filesystem::path game_dir, std::string game_id,
                                std::string relative_path) {
  // The text check comes first, so a refused path costs neither the two locks nor a job on the
  // blocking pool.
  if (!is_admissible_path(game_id, relative_path))
    co_return false;
  co_return co_await is_game_transferable(ctx, std::move(game_dir), std::move(game_id));
}

// A failed send is not passed on to the caller: the writer comes back either way, and the stream
// loop learns of a broken stream from its own next read.
rt::Task<ResponseWriter> send_response(ResponseWriter writer, proto::Response response,
                                       std::string_view label) {
  const Bytes payload = response.encode();
  if (auto sent = co_await writer.send(payload.view()); !sent) {
    log::error(kStream, "Failed to send {} response: {}", label, sent.error().message());
  }
  co_return writer;
}

rt::Task<ResponseWriter> send_joined_response(ResponseWriter writer, proto::Response response,
                                              std::string_view label) {
  // Encoding a long list and copying it into frames take a while, on a busy machine seconds: not on the
  // connection's own thread, whose packets (the requester's keep-alive pings among them) would wait
  // meanwhile.
  auto blocks = co_await rt::spawn_blocking(
      [&response] { return quic::encode_frames(response.encode().view(), kAnswerBlockLen); });
  // The blocks already contain the frame headers, so they go straight to the sink; the writer's
  // own send would frame them a second time. Their order must be kept, since together they form
  // one byte sequence.
  for (auto& block : blocks) {
    if (auto sent = co_await writer.sink().write(std::move(block)); !sent) {
      log::error(kStream, "Failed to send {} response: {}", label, sent.error().message());
      break;
    }
  }
  co_return writer;
}

// Tries the request kinds in turn; each branch returns, so it may move parts out of the request.
// LibraryDelta and Goodbye are one-way: their branches hand the writer back without sending
// anything.
rt::Task<ResponseWriter> handle_request(const PeerCtx& ctx, const EventSender& tx, ResponseWriter writer,
                                        std::optional<proto::SocketAddr> remote, proto::Request request) {
  using R = proto::Request;
  auto& value = request.value;
  if (std::holds_alternative<R::Ping>(value)) {
    proto::Response pong = proto::Response::Pong{};
    co_return co_await send_response(std::move(writer), std::move(pong), "pong");
  }
  if (std::holds_alternative<R::ListGames>(value))
    co_return co_await answer_list_games(ctx, std::move(writer));
  if (auto* get = std::get_if<R::GetGame>(&value)) {
    log::info(kStream, "Received GetGame request for {} from peer", json::bounded_text(get->id));
    auto answer = co_await game_files_answer(ctx, get->id);
    co_return co_await send_joined_response(std::move(writer), std::move(answer), "GetGame");
  }
  if (auto* data = std::get_if<R::GetGameFileData>(&value)) {
    log::info(kStream, "Received GetGameFileData request for {} from peer",
              json::bounded_text(data->file.relative_path));
    FileRequest file{data->file.game_id, data->file.relative_path, 0, std::nullopt, "GetGameFileData"};
    co_return co_await serve_file(ctx, std::move(writer), std::move(file), remote);
  }
  if (auto* chunk = std::get_if<R::GetGameFileChunk>(&value)) {
    log::info(kStream, "Received GetGameFileChunk request for {} (offset {}, length {})",
              json::bounded_text(chunk->relative_path), chunk->offset, chunk->length);
    FileRequest file{chunk->game_id, chunk->relative_path, chunk->offset, chunk->length, "GetGameFileChunk"};
    co_return co_await serve_file(ctx, std::move(writer), std::move(file), remote);
  }
  if (auto* hello = std::get_if<R::Hello>(&value)) {
    auto handshake = HandshakeCtx::from(ctx, tx);
    auto ack = co_await accept_inbound_hello(handshake, std::move(hello->hello), remote);
    // Only a starting value, replaced in both branches below: by the HelloAck on success, or by an
    // error answer that tells the requester why the Hello was not accepted.
    proto::Response answer = proto::Response::Pong{};
    if (ack) {
      answer = proto::Response::HelloAck{std::move(*ack)};
    } else {
      log::error(kStream, "Failed to accept inbound hello: {}", ack.error().message());
      answer = proto::Response::InternalPeerError{ack.error().message()};
    }
    co_return co_await send_response(std::move(writer), std::move(answer), "HelloAck");
  }
  if (auto* delta = std::get_if<R::LibraryDelta>(&value)) {
    auto handshake = HandshakeCtx::from(ctx, tx);
    co_await handle_library_delta(std::move(handshake), std::move(delta->peer_id), std::move(delta->delta),
                                  remote);
    co_return writer;
  }
  if (auto* goodbye = std::get_if<R::Goodbye>(&value)) {
    co_await handle_goodbye(ctx, tx, std::move(goodbye->peer_id), remote);
    co_return writer;
  }
  // Reached by a request that matches no kind above. It gets no answer, and the stream stays open
  // for the next frame.
  log::error(kStream, "Received invalid request from peer");
  co_return writer;
}

rt::Task<void> handle_stream(PeerCtx ctx, EventSender tx, quic::Stream stream,
                             std::optional<proto::SocketAddr> remote,
                             std::shared_ptr<quic::FrameBudget> budget,
                             std::shared_ptr<log::Throttle> failures) {
  const auto who = net::optional_addr_text(remote);
  quic::FrameReader reader(std::move(stream.recv), std::move(budget));
  ResponseWriter writer(std::move(stream.send));
  log::trace(kStream, "{} peer stream opened", who);
  for (;;) {
    // Between requests there is nothing to finish, so shutdown ends the stream at once here,
    // without the grace that a running request gets.
    auto next = co_await rt::race(ctx.shutdown.cancelled(), reader.next());
    if (next.index() == 0)
      co_return;
    auto& frame = std::get<1>(next);
    if (!frame) {
      log_stream_failure(*failures, who, frame.error());
      co_return;
    }
    // A successful read that holds no frame is the regular end of the stream, unlike the failed
    // read above.
    if (!*frame) {
      log::trace(kStream, "{} peer stream closed", who);
      co_return;
    }
    // The raw bytes must be logged before decoding, which takes them out of the frame.
    log::trace(kStream, "{} msg: (raw): {}", who, utf8::to_utf8_lossy(json::bounded_text((*frame)->view())));
    auto request = proto::Request::decode(std::move(**frame));
    log::debug(kStream, "{} msg: {}", who, json::bounded_text(request.to_text(), json::kTextLimit));
    // Any request from a recorded address counts as a sign of life, whatever its kind. The write
    // guard ends with this block; handlers such as handle_goodbye lock the same table and would
    // otherwise wait for it forever.
    if (remote) {
      auto table = co_await ctx.peer_db->write();
      if (const auto id = table->peer_id_for_addr(*remote)) {
        if (auto* entry = table->find(*id))
          entry->last_seen = std::chrono::steady_clock::now();
      }
    }
    // A request under way when the runtime stops may finish within the grace; then it is cut off.
    auto handled = co_await rt::race(shutdown_grace_over(ctx.shutdown),
                                     handle_request(ctx, tx, std::move(writer), remote, std::move(request)));
    // When the grace runs out first, the writer is lost with the abandoned handler, so the stream
    // cannot go on. Otherwise it must be put back before the next round, because the call above
    // moved it away.
    if (handled.index() == 0)
      co_return;
    writer = std::move(std::get<1>(handled));
  }
}

rt::Task<void> handle_connection(quic::Connection connection, PeerCtx ctx, EventSender tx,
                                 std::shared_ptr<quic::FrameBudget> budget,
                                 std::shared_ptr<log::Throttle> failures) {
  const auto remote = net::from_endpoint(connection.remote_address());
  log::info(kServer, "{} peer connected", remote.to_string());
  emit_event(tx, events::PeerConnected{remote});
  // Streams are spawned on the executor this task runs on, which run_quic_server chose as the
  // connection's own.
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto next = co_await rt::race(ctx.shutdown.cancelled(), connection.accept_bi());
    if (next.index() == 0)
      break;
    auto& stream = std::get<1>(next);
    if (!stream) {
      // Closed by the peer, or by the server itself (shutdown, a connection left without a stream).
      const auto errc = quic::errc_of(stream.error());
      // An ordinary end from either side is neither logged nor passed to the throttle.
      if (errc == quic::Errc::application_closed || errc == quic::Errc::locally_closed)
        break;
      if (const auto left_out = failures->admit(failure_cause("connection", stream.error()))) {
        log::error(kServer, "Peer connection error: {}{}", stream.error().message(),
                   log::left_out_note(*left_out));
      }
      co_return;
    }
    // The stream task is not awaited here, so a long transfer does not hold up the next stream. It
    // gets its own copies of the context and the sender and shares the budget and the throttle.
    ctx.task_tracker.spawn(executor, handle_stream(ctx, tx, std::move(*stream), remote, budget, failures));
  }
  emit_event(tx, events::PeerDisconnected{remote});
}

}  // namespace vessiq::peer::server
