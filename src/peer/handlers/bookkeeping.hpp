#pragma once

// The bookkeeping every command handler shares: at most one operation per game, published whole on every
// change; the end of a download's entries; direct events; tracked tasks; and the rescan of one game after its
// operation. Log target "vessiq_peer::handlers".

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "peer/context.hpp"
#include "peer/events.hpp"

namespace vessiq::peer::handlers {

inline constexpr std::string_view kTarget = "vessiq_peer::handlers";

/// Whether the catalogue holds the id (exact text).
rt::Task<bool> is_catalog_game(const PeerCtx& ctx, const std::string& id);

/// A snapshot of the ids that have an active operation.
rt::Task<std::set<std::string>> active_operation_ids(const PeerCtx& ctx);

/// The warning "Ignoring {command} for non-catalog game {}" when the game is not in the catalogue.
rt::Task<bool> in_catalog_or_refuse(const PeerCtx& ctx, const std::string& id, std::string_view command);

/// `begin_operation`, with the warning "Operation for {} already in progress; ignoring {command}" when busy.
rt::Task<bool> begin_or_refuse(const PeerCtx& ctx, const EventSender& tx, const std::string& id,
                               OperationKind kind, std::string_view command);

/// Enters the game with `kind` unless it has an entry of any kind; publishes the list when it did.
rt::Task<bool> begin_operation(const PeerCtx& ctx, const EventSender& tx, const std::string& id,
                               OperationKind kind);

/// Removes the game's entry, whatever its kind; publishes the list when there was one.
rt::Task<void> end_operation(const PeerCtx& ctx, const EventSender& tx, const std::string& id);

/// Turns the game's Downloading entry into `target` (Installing or Updating) in place and publishes the list.
/// Any other entry, or none, is left as it is with a warning; the answer is whether the change took place.
rt::Task<bool> transition_download_to_install(const PeerCtx& ctx, const EventSender& tx,
                                              const std::string& id, OperationKind target);

/// Forgets the download's cancellation token, without cancelling it. Only `token` itself is removed: a
/// later download of the same game keeps its own.
rt::Task<void> clear_active_download(const PeerCtx& ctx, const std::string& id,
                                     const rt::CancellationToken& token);

/// Ends a download's bookkeeping: its Downloading entry (an entry of another kind belongs to another
/// operation and stays), then its token.
rt::Task<void> finish_download_operation(const PeerCtx& ctx, const EventSender& tx, const std::string& id,
                                         const rt::CancellationToken& token);

/// Sends an event on the channel itself; a closed channel logs "Failed to send {} event: channel closed".
void send_event(const EventSender& tx, PeerEvent event);

/// `DownloadGameFilesFinished` for the game, sent directly.
void send_download_finished(const EventSender& tx, const std::string& id);

/// Starts a task on the current runtime, counted by the context's tracker.
void spawn_tracked(const PeerCtx& ctx, rt::Task<void> task);

/// `spawn_tracked` for a task that leaves nothing to clean up (exchanges with peers): it is dropped at its
/// next wait once the shutdown token is cancelled, as the shutdown waits for every tracked task.
void spawn_until_shutdown(const PeerCtx& ctx, rt::Task<void> task);

/// Whether the game's own folder may be handed out now: in the catalogue, idle and downloaded (the active
/// operations and the catalogue are read-locked together for the check).
rt::Task<bool> is_locally_servable(const PeerCtx& ctx, const std::filesystem::path& game_dir,
                                   const std::string& id);

/// A copy of the current game directory.
rt::Task<std::filesystem::path> current_game_dir(const PeerCtx& ctx);

/// Rescans the one game's folder and publishes the outcome with the game as trigger. A failed rescan
/// publishes nothing and is returned.
rt::Task<Result<void>> refresh_local_library(const PeerCtx& ctx, const EventSender& tx,
                                             const std::string& id);

}  // namespace vessiq::peer::handlers
