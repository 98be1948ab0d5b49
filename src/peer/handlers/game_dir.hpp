#pragma once
#include "peer/internal.hpp"

// The game directory while the runtime runs: the load of the local game database (recovery of interrupted
// transactions, then the full scan), the change of directory with its reload, and the refresh of an
// unchanged one. Log target "vessiq_peer::handlers".

#include <filesystem>
#include <string_view>

#include "peer/context.hpp"
#include "peer/events.hpp"

namespace vessiq::peer::handlers {

/// Recovers the interrupted transactions of every idle game folder, then scans and publishes the library
/// (`publish`: even when unchanged). A failed recovery is returned and nothing is scanned.
rt::Task<Result<void>> load_local_game_db(const PeerCtx& ctx, const EventSender& tx, bool publish);

/// The `SetGameDir` arm: an unchanged directory starts a refresh (never refused); a changed one is refused
/// while any operation is active, else stored and reloaded in a task.
rt::Task<void> handle_set_game_dir(const PeerCtx& ctx, const EventSender& tx, std::filesystem::path path);

/// The task after a change: `load_local_game_db` with forced publication.
rt::Task<void> reload_local_game_db(PeerCtx ctx, EventSender tx);

/// The task for an unchanged directory: the full scan without recovery, published when it changed anything.
rt::Task<void> refresh_local_game_db(PeerCtx ctx, EventSender tx);

}  // namespace vessiq::peer::handlers
