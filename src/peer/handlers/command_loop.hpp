#pragma once
#include "peer/internal.hpp"

// The command loop: one command at a time from the desktop backend until the runtime stops. Inline arms are
// awaited before the next command is taken; InstallGame, UninstallGame and RemoveDownloadedGame start tracked
// tasks. Log target "vessiq_peer::handlers".

#include <optional>
#include <string>

#include "peer/command.hpp"
#include "peer/context.hpp"
#include "peer/events.hpp"
#include "peer/handlers/download.hpp"

namespace vessiq::peer::handlers {

/// What the handlers take from other parts of the runtime.
struct HandlerParts {
  OrchestrateDownload orchestrate_download;
};

/// Runs until the shutdown token is cancelled (success) or every command sender is gone first (the error
/// "peer command channel closed unexpectedly"). When both are ready, either may be taken.
rt::Task<Result<void>> command_loop(PeerCtx& ctx, EventSender& tx, CommandReceiver& commands,
                                    HandlerParts parts);

/// Starts `install_task` with copies of the context and the sender, and returns at once.
void spawn_install_task(const PeerCtx& ctx, const EventSender& tx, std::string id,
                        std::optional<std::string> player_name, std::optional<std::string> language);

/// Cancels the game's running download, if any (its task ends the operation and sends no event).
rt::Task<void> handle_cancel_download(const PeerCtx& ctx, const std::string& id);

}  // namespace vessiq::peer::handlers
