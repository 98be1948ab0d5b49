#pragma once
#include "peer/internal.hpp"

// The local side of one game as the handlers see it: the current game directory, whether the game's own
// folder may be handed out, and the rescan of one game after its operation.

#include <filesystem>
#include <string>

#include "peer/context.hpp"
#include "peer/events.hpp"

namespace vessiq::peer::handlers {

/// A copy of the current game directory.
rt::Task<std::filesystem::path> current_game_dir(const PeerCtx& ctx);

/// Whether the game's own folder may be handed out now: in the catalogue, idle and downloaded (the active
/// operations and the catalogue are read-locked together for the check).
rt::Task<bool> is_locally_servable(const PeerCtx& ctx, const std::filesystem::path& game_dir,
                                   const std::string& id);

/// Rescans the one game's folder and publishes the outcome with the game as trigger. A failed rescan
/// publishes nothing and is returned.
rt::Task<Result<void>> refresh_local_library(const PeerCtx& ctx, const EventSender& tx,
                                             const std::string& id);

}  // namespace vessiq::peer::handlers
