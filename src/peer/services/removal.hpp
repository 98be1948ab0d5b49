#pragma once
#include "peer/internal.hpp"

// Peer removal and its follow-ups (log target `vessiq_peer::services::liveness`).
//
// `fail_downloads_without_peers` cancels a download whose game no remaining peer offers. While the download's
// task runs (or is about to: its handler is still preparing it) the game's operation entry stays, since the
// cancelled task may still be deleting its files; its own clean-up (or its `OperationGuard`) clears the entry
// and publishes the change when it ends, so no new operation on the game can start before then. An entry
// whose task has ended, or that has none, is removed at once (`stop_download`).

#include <string>

#include "peer/events.hpp"
#include "peer/operations.hpp"
#include "peer/peer_db.hpp"

namespace vessiq::peer::services {

inline constexpr std::string_view kRemovedStalePeer = "Removed stale peer";
inline constexpr std::string_view kRemovedPeerDueToPingError = "Removed peer due to ping error";

/// Removes the peer, which the table then remembers as lost; logs "{reason}: {addr}" and sends `PeerLost` and
/// `PeerCountUpdated`. False (and nothing logged or sent) when the peer was not in the table.
rt::Task<bool> remove_peer(SharedPeerDb peer_db, EventSender tx, std::string peer_id, std::string reason);

/// Cancels every download whose game no peer offers and sends `DownloadGameFilesAllPeersGone` for it; removes
/// the `Downloading` entries that no task will clear and then sends `ActiveOperationsChanged` once (see the
/// file comment).
rt::Task<void> fail_downloads_without_peers(SharedPeerDb peer_db, SharedOperations operations,
                                            EventSender tx);

/// `remove_peer`; when it removed the peer, `emit_peer_game_list` and `fail_downloads_without_peers`.
rt::Task<void> handle_ping_failure(std::string peer_id, SharedPeerDb peer_db, SharedOperations operations,
                                   EventSender tx, std::string reason);

}  // namespace vessiq::peer::services
