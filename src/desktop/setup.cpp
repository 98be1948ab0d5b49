/*
 * Prepares the application's folder and stored extraction log, then starts forwarding peer events,
 * in that order so the forwarding task finds the state ready.
 */
#include "desktop/setup.hpp"

#include "desktop/bridge.hpp"
#include "desktop/unpack_log.hpp"
#include "log/log.hpp"
#include "platform/fs.hpp"

namespace vessiq::desktop {

namespace {

constexpr std::string_view kTarget = "vessiq_desktop";

rt::Task<void> store_unpack_logs(AppHandle app, std::vector<UnpackLogEntry> entries) {
  *co_await app.state.unpack_logs->write() = std::move(entries);
}

}  // namespace

Result<void> setup_app(const AppHandle& app, peer::EventReceiver events) {
  VESSIQ_TRY_ASSIGN(auto dir, app.services->app_data_dir());
  VESSIQ_TRY(platform::create_dir_all(dir));
  auto entries = load_unpack_logs(dir / kUnpackLogsFile);
  // Replaces the whole list and waits for it, so an entry recorded before this point would be
  // lost; hence the forwarding task is spawned last.
  block_on(app.services->executor, store_unpack_logs(app, std::move(entries)));
  if (!app.state.app_state_dir.set(dir))
    log::warn(kTarget, "app state directory was already initialized");
  rt::spawn(app.services->executor, forward_peer_events(app, std::move(events)));
  return {};
}

}  // namespace vessiq::desktop
