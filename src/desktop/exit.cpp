/*
 * Stops the peer runtime at exit by taking its handle, cancelling it and waiting for a limited
 * time.
 */
#include "desktop/exit.hpp"

#include "log/log.hpp"
#include "rt/race.hpp"

namespace vessiq::desktop {

namespace {

constexpr std::string_view kTarget = "vessiq_desktop";

}  // namespace

rt::Task<void> shutdown_peer_runtime(peer::Shared<std::optional<peer::PeerRuntimeHandle>> slot,
                                     std::chrono::milliseconds limit) {
  std::optional<peer::PeerRuntimeHandle> handle;
  {
    // The guard's scope ends before the wait, so the slot is not locked while the runtime winds
    // down. Emptying the slot makes a second call find nothing and return.
    auto held = co_await slot->write();
    if (*held) {
      handle.emplace(std::move(**held));
      held->reset();
    }
  }
  if (!handle)
    co_return;
  handle->shutdown.cancel();
  auto stopped = co_await rt::timeout(limit, handle->wait_stopped());
  // A flag that came due with the deadline counts as in time.
  if (!stopped && !handle->stopped.borrow())
    log::warn(kTarget, "Peer runtime did not stop within 2s of shutdown request");
}

void handle_exit(const AppHandle& app) {
  block_on(app.services->executor, shutdown_peer_runtime(app.state.peer_runtime));
}

}  // namespace vessiq::desktop
