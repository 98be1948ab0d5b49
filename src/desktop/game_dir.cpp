/*
 * Applies a game directory chosen on the page and brings the peer runtime in line with it.
 * update_game_directory() refuses bad or untimely changes first, then stores the path, reloads the
 * catalogue and publishes the list, and last either starts the runtime or sends it the new folder.
 * The value in peer_command_tx decides between the two: it is empty until a start succeeds. The
 * games, the folder and the sender are shared state, each reached through its own lock.
 */
#include "desktop/game_dir.hpp"

#include <fmt/ranges.h>

#include "desktop/catalogue.hpp"
#include "desktop/file_kind.hpp"
#include "desktop/games_list.hpp"
#include "desktop/page_contract.hpp"
#include "desktop/unpacker.hpp"
#include "log/log.hpp"
#include "peer/face/peer.hpp"
#include "platform/fs.hpp"

namespace vessiq::desktop {

namespace {

constexpr std::string_view kTarget = "vessiq_desktop";

// Clears what was known about local copies in the previous folder. The catalogue entries stay, and
// the write lock is held for the whole loop, so a reader never sees half of them reset.
rt::Task<void> reset_local_flags(AppHandle app) {
  auto games = co_await app.state.games->write();
  for (auto& [id, game] : games->games) {
    game.downloaded = false;
    game.installed = false;
    game.availability = db::Availability::LocalOnly;
    game.local_version.reset();
  }
}

// The runtime cannot start: logged, kept for a page that asks later, and the page is told why as a runtime
// failure of its own name.
rt::Task<void> runtime_not_started(const AppHandle& app, const Error& why) {
  log::error(kTarget, "Failed to initialize peer system: {}", why);
  std::string reason = fmt::format("{}", why);
  // The emit comes before the store because the store moves the text away.
  emit_runtime_start_failure(app, reason);
  *co_await app.state.runtime_start_failure->write() = std::move(reason);
}

// Starts the runtime; the caller holds the write lock of `peer_command_tx` and passes its value.
rt::Task<void> start_runtime(AppHandle app, std::optional<peer::CommandSender>& command_tx, std::string path,
                             std::filesystem::path state_dir) {
  // A failure here or in start_peer_system leaves command_tx empty, which is what makes the next
  // update_game_directory() try the start again.
  auto network = app.services->peer_system.network();
  if (!network) {
    co_await runtime_not_started(app, network.error());
    co_return;
  }
  peer::PeerRuntimeInputs inputs{std::filesystem::path(path),
                                 app.events.tx,
                                 app.state.peer_db,
                                 app.state.catalog_ids,
                                 std::make_shared<SidecarUnpacker>(app),
                                 std::move(state_dir),
                                 std::move(*network)};
  auto handle =
      peer::start_peer_system(app.services->executor, std::move(inputs), app.services->peer_system.parts());
  if (!handle) {
    co_await runtime_not_started(app, handle.error());
    co_return;
  }
  (co_await app.state.runtime_start_failure->write())->reset();
  command_tx = handle->command_sender;
  // A copy of the sender is taken here because the handle is moved into peer_runtime before the
  // first command is sent.
  peer::CommandSender list_sender = handle->command_sender;
  (co_await app.state.peer_runtime->write())->emplace(std::move(*handle));
  if (auto sent = list_sender.send(peer::commands::ListGames{}); !sent)
    log::error(kTarget, "Failed to send initial PeerCommand::ListGames: {}", sent.error().message());
  log::info(kTarget, "Peer system initialized successfully with games directory");
}

}  // namespace

void emit_runtime_start_failure(const AppHandle& app, const std::string& reason) {
  if (auto emitted =
          app.emit(std::string(page::events::peer_runtime_failed),
                   json::Value::Array{json::Value(std::string(kRuntimeStart)), json::Value(reason)});
      !emitted)
    log::error(kTarget, "Failed to emit peer-runtime-failed event: {}", emitted.error());
}

bool game_directory_exists(const std::string& path) {
  return names_directory(path);
}

rt::Task<Result<void>> update_game_directory(AppHandle app, std::string path) {
  log::info(kTarget, "update_game_directory: {}", path);
  // This refusal, like the two further down, returns a success value: the caller sees no error,
  // and the log holds the reason.
  if (!game_directory_exists(path)) {
    log::error(kTarget, "game dir {} does not exist", path);
    co_return Result<void>{};
  }
  const std::string current = *co_await app.state.game_dir->read();
  std::vector<std::string> busy;
  {
    // The ids are copied inside this block so that the lock on the operations is released before
    // the longer steps below.
    auto active = co_await app.state.active_operations->read();
    for (const auto& [id, kind] : *active)
      busy.push_back(id);
  }
  // The folder is compared with the stored text before that is overwritten; the result later
  // decides on the migration and the flag reset too.
  const bool changed = !platform::same_dir_text(path, current);
  // Applying the same folder again stays allowed while operations run; a real change is refused,
  // since they began under the old folder.
  if (changed && !busy.empty()) {
    log::warn(kTarget, "Rejecting game directory change to {} while UI operations are active for: {}", path,
              fmt::join(busy, ", "));
    co_return Result<void>{};
  }
  const auto* state_dir_cell = app.state.app_state_dir.get();
  if (state_dir_cell == nullptr) {
    log::error(kTarget, "app state directory is not initialized; cannot update game directory");
    co_return Result<void>{};
  }
  const std::filesystem::path state_dir = *state_dir_cell;
  bool runtime_runs = false;
  // The sender is looked at for an unchanged folder alone. A changed folder leaves runtime_runs
  // false, so it is migrated even while the runtime runs.
  if (!changed)
    runtime_runs = (co_await app.state.peer_command_tx->read())->has_value();
  if (!runtime_runs) {
    std::filesystem::path game_dir(path);
    // The migration comes before the folder is stored or given to the runtime; its failures are
    // counted and logged but do not stop the change.
    auto report = co_await peer::install::migrate_legacy_state(std::move(game_dir), state_dir);
    if (report.failures != 0)
      log::warn(kTarget, "Legacy state migration completed with {} failure(s)", report.failures);
  }
  *co_await app.state.game_dir->write() = path;
  if (auto loaded = co_await load_ovk_catalogue(app); !loaded)
    co_return loaded;
  if (changed)
    co_await reset_local_flags(app);
  // The list goes out after the reset, so the page does not get the old folder's flags with the
  // new folder.
  co_await emit_games_list(app);

  // This write lock is held until the end, across the start. Two calls at once therefore cannot
  // both find the sender empty and start two runtimes.
  auto command_tx = co_await app.state.peer_command_tx->write();
  if (*command_tx) {
    peer::commands::SetGameDir command{std::filesystem::path(path)};
    if (auto sent = (*command_tx)->send(std::move(command)); !sent)
      log::error(kTarget, "Failed to send PeerCommand::SetGameDir: {}", sent.error().message());
  } else {
    co_await start_runtime(app, *command_tx, path, state_dir);
  }
  co_return Result<void>{};
}

}  // namespace vessiq::desktop
