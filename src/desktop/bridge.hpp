#pragma once

// The peer event bridge: the one consumer of the `PeerEvent` channel. Each event brings the backend's copy of
// the catalogue and of the active operations up to date, goes to the page as at most one event, and a fetched
// file list is answered with the download command carrying the game's pending install settings. Events are
// handled one at a time, in the order the runtime sent them. Log target `vessiq_desktop`.

#include "desktop/app_handle.hpp"
#include "peer/face/peer.hpp"

namespace vessiq::desktop {

/// Handles every event until the channel is closed and empty.
rt::Task<void> forward_peer_events(AppHandle app, peer::EventReceiver events);

/// Handles one event completely; nothing fails upward.
rt::Task<void> handle_peer_event(AppHandle app, peer::PeerEvent event);

/// Drops the game's pending install settings, if any.
rt::Task<void> clear_install_settings(AppHandle app, std::string id);

}  // namespace vessiq::desktop
