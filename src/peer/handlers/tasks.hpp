#pragma once
#include "peer/internal.hpp"

// The handlers' background tasks, counted by the context's tracker so that the shutdown waits for them.

#include "peer/context.hpp"

namespace vessiq::peer::handlers {

/// Starts a task on the current runtime, counted by the context's tracker.
void spawn_tracked(const PeerCtx& ctx, rt::Task<void> task);

/// `spawn_tracked` for a task that leaves nothing to clean up (exchanges with peers): it is dropped at its
/// next wait once the shutdown token is cancelled, as the shutdown waits for every tracked task.
void spawn_until_shutdown(const PeerCtx& ctx, rt::Task<void> task);

}  // namespace vessiq::peer::handlers
