#pragma once
#include "peer/internal.hpp"

// The serving side of the peer protocol: one task per connection, one per stream, one request after another.
// Log targets "vessiq_peer::services::server" and "vessiq_peer::services::stream".

#include <optional>
#include <string>

#include "log/throttle.hpp"
#include "peer/context.hpp"
#include "peer/events.hpp"
#include "proto/request.hpp"
#include "proto/response.hpp"
#include "quic/frame.hpp"
#include "quic/quic.hpp"

namespace vessiq::peer::server {

using ResponseWriter = quic::FrameWriter<quic::SendStream>;

/// What the requests still arriving on every stream of one server may hold at once beyond a small allowance
/// each: four whole frames.
inline constexpr std::size_t kRequestBudget = 4 * quic::kMaxFrameLen;
/// A connection or stream failure of one cause is logged once per this interval, whatever the number of
/// connections that fail alike.
inline constexpr std::chrono::seconds kFailureLogInterval{10};

/// Serves one accepted connection until it ends or the runtime stops; its streams read their requests within
/// the server's `budget`, and the server's connection and stream failures are logged through `failures`.
rt::Task<void> handle_connection(quic::Connection connection, PeerCtx ctx, EventSender tx,
                                 std::shared_ptr<quic::FrameBudget> budget,
                                 std::shared_ptr<log::Throttle> failures);
/// Serves one stream until it ends, fails to read, or the runtime stops. A peer that closed its connection
/// ended the stream as it may (DEBUG); another failure is an ERROR, one per cause per interval.
rt::Task<void> handle_stream(PeerCtx ctx, EventSender tx, quic::Stream stream,
                             std::optional<proto::SocketAddr> remote,
                             std::shared_ptr<quic::FrameBudget> budget,
                             std::shared_ptr<log::Throttle> failures);

/// Acts on one request and hands the writer back (a fresh one after a file request).
rt::Task<ResponseWriter> handle_request(const PeerCtx& ctx, const EventSender& tx, ResponseWriter writer,
                                        std::optional<proto::SocketAddr> remote, proto::Request request);
/// Writes one control answer as one frame; a failure is logged with the label.
rt::Task<ResponseWriter> send_response(ResponseWriter writer, proto::Response response,
                                       std::string_view label);
/// Writes an answer that the requester joins from every frame of the stream (a file list) as one frame, or as
/// several of `quic::kMaxFrameLen` bytes (the last one shorter) when it is longer; it is encoded on the
/// blocking pool. A failure is logged with the label and ends the answer.
rt::Task<ResponseWriter> send_joined_response(ResponseWriter writer, proto::Response response,
                                              std::string_view label);

/// A file path may only name something inside the requested game's own folder and never its "local" folder;
/// the game must be transferable.
rt::Task<bool> is_servable_path(const PeerCtx& ctx, std::filesystem::path game_dir, std::string game_id,
                                std::string relative_path);
rt::Task<bool> is_game_transferable(const PeerCtx& ctx, std::filesystem::path game_dir, std::string game_id);
/// The pure part of the path rule.
bool is_admissible_path(std::string_view game_id, std::string_view relative_path);

}  // namespace vessiq::peer::server
