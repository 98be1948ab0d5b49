#pragma once

// The backend's share of start-up, once the application is built and before any command from a page: the
// application state directory, the stored extraction log, and the task that forwards every peer event to the
// windows. Log target `vessiq_desktop`.

#include "desktop/app_handle.hpp"
#include "peer/face/peer.hpp"

namespace vessiq::desktop {

/// Makes the state directory (the application's data folder), loads "unpack-logs.json" into `unpack_logs`,
/// sets `app_state_dir` and starts the forwarding task with `events`. Fails when the folder cannot be found
/// or made. Blocks briefly on the runtime.
Result<void> setup_app(const AppHandle& app, peer::EventReceiver events);

}  // namespace vessiq::desktop
