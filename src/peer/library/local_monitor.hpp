#pragma once
#include "peer/internal.hpp"

// The `LocalMonitor` component: a full scan at once and then every interval (300 s in the
// runtime), and a rescan of one game, in a task of its own, whenever the file-system watcher reports a change
// in that game's folder. Per game at most one rescan runs and one more is queued, so any burst of changes
// during a rescan costs exactly one further rescan. Every result goes to `broadcast_library_delta`.

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "peer/context.hpp"
#include "peer/events.hpp"
#include "peer/library/load.hpp"
#include "peer/library/watcher.hpp"
#include "rt/sync.hpp"
#include "rt/time.hpp"

namespace vessiq::peer::library {

/// The period of the full scans in the runtime.
inline constexpr std::chrono::seconds kLocalScanInterval{300};

/// The game ids behind an asynchronous lock, shared between the monitor and its rescan tasks.
using SharedGameIds = std::shared_ptr<rt::RwLock<std::set<std::string>>>;

/// The component body: runs until `ctx.shutdown` is cancelled, then returns success; never fails.
rt::Task<Result<void>> run_local_monitor(PeerCtx ctx, EventSender tx, BroadcastLibraryDelta broadcast,
                                         rt::Duration interval = kLocalScanInterval);

/// The runtime part (`RuntimeParts::local_monitor`) running `run_local_monitor` with `broadcast`.
std::function<rt::Task<Result<void>>(PeerCtx, EventSender)> local_monitor_part(
    BroadcastLibraryDelta broadcast, rt::Duration interval = kLocalScanInterval);

/// The per-game rescan task: rescans `game_id` and publishes the result until no further change is queued for
/// it, or until the game has an active operation; then leaves `running`.
rt::Task<void> rescan_changed_game_task(std::string game_id, PeerCtx ctx, EventSender tx,
                                        BroadcastLibraryDelta broadcast, SharedGameIds running,
                                        SharedGameIds queued);

}  // namespace vessiq::peer::library
