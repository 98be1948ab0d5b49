#pragma once

// The command loop: one command at a time from the desktop backend until the runtime stops.

#include "peer/command.hpp"
#include "peer/context.hpp"
#include "peer/events.hpp"

namespace vessiq::peer::handlers {

/// Handles `ListGames`, `GetPeerCount` and `CancelDownload`. Returns success on shutdown and the error "peer
/// command channel closed unexpectedly" when every sender is gone first.
rt::Task<Result<void>> command_loop(PeerCtx& ctx, EventSender& tx, CommandReceiver& commands);

}  // namespace vessiq::peer::handlers
