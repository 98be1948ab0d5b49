#include "desktop/launch.hpp"

#include <fmt/format.h>

#include <atomic>
#include <memory>

#include "desktop/file_kind.hpp"
#include "desktop/game_events.hpp"
#include "desktop/install_settings.hpp"
#include "desktop/page_contract.hpp"
#include "log/log.hpp"
#include "peer/face/peer.hpp"
#include "platform/fs.hpp"
#include "platform/win_path.hpp"
#include "rt/channel.hpp"
#include "rt/race.hpp"

namespace vessiq::desktop {

namespace {

constexpr std::string_view kTarget = "vessiq_desktop";

ScriptCommand script_command(std::filesystem::path script, const std::string& id, const std::string& language,
                             const std::string& username) {
  return ScriptCommand{std::move(script), id, normalize_language_code(language),
                       sanitize_player_name(username)};
}

// Writes the setup marker; failures are logged and do not stop the start.
void write_setup_marker(const std::filesystem::path& marker) {
  const auto folder = marker.parent_path();
  if (auto made = platform::create_dir_all(folder); !made)
    log::error(kTarget, "failed to create setup marker directory {}: {}", folder.string(), made.error());
  if (auto file = platform::File::create(marker); !file)
    log::error(kTarget, "failed to create setup marker {}: {}", marker.string(), file.error());
}

// The game's folder, absolute: the scripts are named by it and run in it, whatever the working folder.
std::filesystem::path game_folder(const std::string& game_dir, const std::string& id) {
  const auto folder = std::filesystem::path(game_dir) / id;
  std::error_code ec;
  auto absolute = std::filesystem::absolute(folder, ec);
  return ec ? folder : absolute;
}

// Logs why a script did not run and hands the reason on to the page.
Result<void> failed_to_run(std::string_view script, const Error& why) {
  log::error(kTarget, "failed to run {}: {}", script, why);
  return fail(why.context(fmt::format("failed to run {}", script)));
}

// Starts the game, then keeps the Play (and its claim on the game) for the hold, the time a game takes to
// show, so that a second Play meanwhile starts no second copy; a start that fails ends the hold early. The
// page hears of a failed start as "game-run-failed" with its reason: of every failure within the hold, and of
// a failed elevation after it (a password prompt dismissed late); a game that ends badly after it has run is
// only logged.
rt::Task<Result<void>> start_and_hold(AppHandle app, ScriptCommand command, std::filesystem::path folder) {
  auto channel = rt::unbounded_channel<bool>();
  const rt::Sender<bool> wake = channel.first;
  rt::Receiver<bool> woken = std::move(channel.second);
  auto holding = std::make_shared<std::atomic<bool>>(true);
  const auto deadline = rt::Clock::now() + app.services->platform.start_hold;
  auto on_failure = [app, id = command.game_id, holding, wake](const ScriptFailure& failure) {
    if (failure.elevation || holding->load())
      emit_game_failure(app, page::events::game_run_failed, id,
                        fmt::format("failed to run game_start.cmd: {}", failure.reason), "game_start.cmd");
    (void)wake.send(true);
  };
  if (auto started = start_elevated_cmd(app.services->platform.elevated, command, folder,
                                        ShowMode::ShowNormal, std::move(on_failure));
      !started)
    co_return failed_to_run("game_start.cmd", started.error());
  co_await rt::race(rt::sleep_until(deadline), woken.recv());
  holding->store(false);
  co_return Result<void>{};
}

}  // namespace

rt::Task<Result<void>> run_game(AppHandle app, std::string id, std::string language, std::string username) {
  if (!platform::winpath::is_plain_game_id(id)) {
    log::warn(kTarget, "Ignoring run request for invalid game id: {}", id);
    co_return Result<void>{};
  }
  const std::string game_dir = *co_await app.state.game_dir->read();
  if (!names_directory(game_dir)) {
    log::error(kTarget, "games_folder {} does not exist", game_dir);
    co_return Result<void>{};
  }
  const std::filesystem::path folder = game_folder(game_dir, id);
  const auto setup = folder / "game_setup.cmd";
  const auto start = folder / "game_start.cmd";
  const auto* state_dir = app.state.app_state_dir.get();
  if (state_dir == nullptr) {
    log::error(kTarget, "app state directory is not initialized; cannot run game");
    co_return Result<void>{};
  }
  const auto launcher = app.services->platform.elevated;
  const auto marker = peer::setup_done_path(*state_dir, id);
  if (!names_anything(marker) && names_anything(setup)) {
    if (!names_directory(folder / peer::game_folder::kLocalDir)) {
      log::warn(kTarget, "local install is missing for {}; skipping game_setup", folder.string());
      co_return Result<void>{};
    }
    // The setup counts as done only once it has run to a good end; the start waits for it.
    auto run = [launcher, command = script_command(setup, id, language, username), folder] {
      return run_elevated_cmd(launcher, command, folder, ShowMode::Hide);
    };
    auto ran = co_await rt::spawn_blocking(std::move(run));
    if (!ran)
      co_return failed_to_run("game_setup.cmd", ran.error());
    write_setup_marker(marker);
  }
  if (!names_anything(start))
    co_return Result<void>{};
  co_return co_await start_and_hold(app, script_command(start, id, language, username), folder);
}

rt::Task<bool> start_server(AppHandle app, std::string id, std::string language, std::string username) {
  if (!platform::winpath::is_plain_game_id(id)) {
    log::warn(kTarget, "Ignoring server start request for invalid game id: {}", id);
    co_return false;
  }
  const std::string game_dir = *co_await app.state.game_dir->read();
  if (!names_directory(game_dir)) {
    log::error(kTarget, "games_folder {} does not exist", game_dir);
    co_return false;
  }
  const std::filesystem::path folder = game_folder(game_dir, id);
  if (!names_directory(folder / peer::game_folder::kLocalDir)) {
    log::warn(kTarget, "local install is missing for {}; skipping {}", folder.string(), "server_start.cmd");
    co_return false;
  }
  const auto script = folder / "server_start.cmd";
  if (!names_regular_file(script)) {
    log::warn(kTarget, "server start script is missing for {}: {}", id, script.string());
    co_return false;
  }
  if (auto started =
          start_elevated_cmd(app.services->platform.elevated, script_command(script, id, language, username),
                             folder, ShowMode::ShowNormal);
      !started) {
    log::error(kTarget, "failed to run {}: {}", "server_start.cmd", started.error());
    co_return false;
  }
  co_return true;
}

}  // namespace vessiq::desktop
