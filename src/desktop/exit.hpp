#pragma once

// The orderly exit: when the event loop ends, the peer runtime is asked to stop and given at most 2 seconds.
// Log target `vessiq_desktop`.

#include <chrono>

#include "desktop/app_handle.hpp"

namespace vessiq::desktop {

/// Takes the runtime's handle out of its slot, cancels its shutdown token and waits until it has stopped, at
/// most `limit`; a runtime that is slower is left behind with the warning "Peer runtime did not stop within
/// 2s of shutdown request". Without a runtime it does nothing.
rt::Task<void> shutdown_peer_runtime(peer::Shared<std::optional<peer::PeerRuntimeHandle>> slot,
                                     std::chrono::milliseconds limit = std::chrono::seconds(2));

/// The exit event of the event loop: blocks the calling (main) thread on `shutdown_peer_runtime`.
void handle_exit(const AppHandle& app);

}  // namespace vessiq::desktop
