#include "desktop/bridge.hpp"

#include <set>

#include "desktop/games_list.hpp"
#include "log/log.hpp"

namespace vessiq::desktop {

namespace {

namespace events = peer::events;
using log::Level;

constexpr std::string_view kTarget = "vessiq_desktop";

// An event whose page form is the game id.
struct GameEventRow {
  Level level;
  const char* log;  // "{}" is the game id; "" for the rows that log themselves
  const char* event;
  bool clears_settings;
};

// The game events by variant index; rows that are not game events stay empty.
constexpr GameEventRow kGameEvents[27] = {
    {},
    {},
    {},
    {Level::Info, "PeerEvent::DownloadGameFilesBegin received", "game-download-begin", false},
    {},
    {},
    {Level::Info, "PeerEvent::DownloadGameFilesFinished received", "game-download-finished", false},
    {Level::Warn, "PeerEvent::DownloadGameFilesFailed received", "game-download-failed", true},
    {Level::Warn, "PeerEvent::DownloadGameFilesAllPeersGone received for {}", "game-download-peers-gone",
     true},
    {Level::Info, "", "game-install-begin", false},
    {Level::Info, "PeerEvent::InstallGameFinished received for {}", "game-install-finished", false},
    {Level::Warn, "PeerEvent::InstallGameFailed received for {}", "game-install-failed", false},
    {Level::Info, "PeerEvent::UninstallGameBegin received for {}", "game-uninstall-begin", false},
    {Level::Info, "PeerEvent::UninstallGameFinished received for {}", "game-uninstall-finished", false},
    {Level::Warn, "PeerEvent::UninstallGameFailed received for {}", "game-uninstall-failed", false},
    {Level::Info, "PeerEvent::RemoveDownloadedGameBegin received for {}", "game-remove-download-begin",
     false},
    {Level::Info, "PeerEvent::RemoveDownloadedGameFinished received for {}", "game-remove-download-finished",
     false},
    {Level::Warn, "PeerEvent::RemoveDownloadedGameFailed received for {}", "game-remove-download-failed",
     false},
    {Level::Warn, "PeerEvent::NoPeersHaveGame received for {}", "game-no-peers", true},
};

// The game id of an event that carries one as `id`, the socket address of one that carries `addr`.
std::string game_id_of(const peer::PeerEvent& event) {
  return std::visit(
      [](const auto& e) {
        if constexpr (requires { e.id; })
          return e.id;
        else
          return std::string();
      },
      event.value);
}
proto::SocketAddr address_of(const peer::PeerEvent& event) {
  return std::visit(
      [](const auto& e) {
        if constexpr (requires { e.addr; })
          return e.addr;
        else
          return proto::SocketAddr();
      },
      event.value);
}

void emit_game_event(const AppHandle& app, const std::string& event, const std::string& id,
                     const std::string& label) {
  if (auto emitted = app.emit(event, json::Value(id)); !emitted)
    log::error(kTarget, "{}: Failed to emit {} event: {}", label, event, emitted.error());
}

void emit_peer_address_event(const AppHandle& app, const std::string& event, const proto::SocketAddr& addr) {
  if (auto emitted = app.emit(event, json::Value(addr.to_string())); !emitted)
    log::error(kTarget, "Failed to emit {} event: {}", event, emitted.error());
}

void emit_logged(const AppHandle& app, const std::string& event, json::Value payload) {
  if (auto emitted = app.emit(event, std::move(payload)); !emitted)
    log::error(kTarget, "Failed to emit {} event: {}", event, emitted.error());
}

rt::Task<void> merge_peer_games(AppHandle app, std::vector<db::Game> offered) {
  for (const auto& game : offered)
    log::trace(kTarget, "peer event ListGames iter: {}", db::to_text(game));
  auto games = co_await app.state.games->write();
  for (auto& [id, game] : games->games)
    game.peer_count = 0;
  for (auto& peer_game : offered) {
    auto it = games->games.find(peer_game.id);
    if (it == games->games.end()) {
      log::debug(kTarget, "Peer advertised unknown game {}; ignoring because game.db is ground truth",
                 peer_game.id);
      continue;
    }
    db::Game& game = it->second;
    game.peer_count = peer_game.peer_count;
    if (peer_game.ovk_game_version &&
        (!game.ovk_game_version || *game.ovk_game_version < *peer_game.ovk_game_version)) {
      game.ovk_game_version = peer_game.ovk_game_version;
      log::debug(kTarget, "Updated ovk_game_version for {} to {} based on peer data", game.id,
                 *game.ovk_game_version);
    }
  }
}

bool in_load_state(const db::Game& game) {
  return !game.downloaded && !game.installed && !game.local_version &&
         game.availability == db::Availability::LocalOnly;
}

rt::Task<void> update_local_status(AppHandle app, std::vector<db::Game> local) {
  auto games = co_await app.state.games->write();
  std::set<std::string> seen;
  for (const auto& game : local)
    seen.insert(game.id);
  for (const auto& local_game : local) {
    auto it = games->games.find(local_game.id);
    if (it == games->games.end())
      continue;
    db::Game& game = it->second;
    game.downloaded = local_game.downloaded;
    game.installed = local_game.installed;
    game.local_version = local_game.local_version;
    game.availability = game.downloaded ? db::Availability::Ready : db::Availability::LocalOnly;
    log::debug(kTarget, "Updated local game status for: {}", game.id);
  }
  for (auto& [id, game] : games->games) {
    if (seen.contains(id) || in_load_state(game))
      continue;
    log::info(kTarget, "Game {} missing from peer local snapshot; marking as unavailable locally", id);
    game.downloaded = false;
    game.installed = false;
    game.local_version.reset();
    game.availability = db::Availability::LocalOnly;
  }
}

rt::Task<void> replace_active_operations(AppHandle app, std::vector<peer::ActiveOperation> operations) {
  auto active = co_await app.state.active_operations->write();
  active->clear();
  for (auto& op : operations)
    (*active)[op.id] = op.operation;
}

rt::Task<void> hand_over_download(AppHandle app, events::GotGameFiles files) {
  std::optional<InstallSettings> settings;
  {
    auto pending = co_await app.state.install_settings->write();
    if (auto it = pending->find(files.id); it != pending->end()) {
      settings = std::move(it->second);
      pending->erase(it);
    }
  }
  std::optional<peer::CommandSender> sender = *co_await app.state.peer_command_tx->read();
  if (!sender)
    co_return;
  peer::commands::DownloadGameFiles command{std::move(files.id), std::move(files.file_descriptions),
                                            std::nullopt, std::nullopt};
  if (settings) {
    command.player_name = std::move(settings->player_name);
    command.language = std::move(settings->language_word);
  }
  if (auto sent = sender->send(std::move(command)); !sent)
    log::error(kTarget, "Failed to send PeerCommand::DownloadGameFiles: {}", sent.error().message());
}

}  // namespace

rt::Task<void> clear_install_settings(AppHandle app, std::string id) {
  auto pending = co_await app.state.install_settings->write();
  pending->erase(id);
}

rt::Task<void> forward_peer_events(AppHandle app, peer::EventReceiver events) {
  while (auto event = co_await events.recv())
    co_await handle_peer_event(app, std::move(*event));
}

rt::Task<void> handle_peer_event(AppHandle app, peer::PeerEvent event) {
  const std::size_t index = event.value.index();
  const std::string label = fmt::format("PeerEvent::{}", event.name());
  if (const GameEventRow& row = kGameEvents[index]; row.event != nullptr) {
    const std::string id = game_id_of(event);
    if (const auto* begin = event.get_if<events::InstallGameBegin>())
      log::info(kTarget, "PeerEvent::InstallGameBegin received for {}: {}", id,
                peer::install_operation_name(begin->operation));
    else
      log::write(row.level, kTarget, fmt::runtime(row.log), id);
    if (row.clears_settings)
      co_await clear_install_settings(app, id);
    emit_game_event(app, row.event, id, label);
    co_return;
  }
  switch (index) {
    case 0: {
      const auto& e = std::get<events::LocalPeerReady>(event.value);
      const std::string addr = e.addr.to_string();
      log::info(kTarget, "Local peer ready: {} at {}", e.peer_id, addr);
      emit_logged(app, "peer-local-ready", json::Value::Array{json::Value(e.peer_id), json::Value(addr)});
      break;
    }
    case 1: {
      log::info(kTarget, "PeerEvent::ListGames received");
      co_await merge_peer_games(app, std::move(std::get<events::ListGames>(event.value).games));
      co_await emit_games_list(app);
      break;
    }
    case 2: {
      log::info(kTarget, "PeerEvent::GotGameFiles received");
      auto& e = std::get<events::GotGameFiles>(event.value);
      emit_game_event(app, "game-download-pre", e.id, label);
      co_await hand_over_download(app, std::move(e));
      break;
    }
    case 4: {
      const auto& e = std::get<events::DownloadGameFileChunkFinished>(event.value);
      log::debug(kTarget,
                 "PeerEvent::DownloadGameFileChunkFinished received for {}: {} offset {} length {} from {}",
                 e.id, e.relative_path, e.offset, e.length, e.peer_addr.to_string());
      break;
    }
    case 5: {
      const auto& e = std::get<events::DownloadGameFilesProgress>(event.value);
      emit_logged(app, "game-download-progress",
                  json::Value::Object{{"id", e.id},
                                      {"downloaded_bytes", e.downloaded_bytes},
                                      {"total_bytes", e.total_bytes},
                                      {"bytes_per_second", e.bytes_per_second},
                                      {"active_peer_count", e.active_peer_count}});
      break;
    }
    case 19:
    case 20:
    case 21:
    case 22: {
      static constexpr std::pair<const char*, const char*> kPeerRows[] = {
          {"Peer connected: {}", "peer-connected"},
          {"Peer disconnected: {}", "peer-disconnected"},
          {"Peer discovered: {}", "peer-discovered"},
          {"Peer lost: {}", "peer-lost"}};
      const auto& [text, name] = kPeerRows[index - 19];
      const proto::SocketAddr addr = address_of(event);
      log::info(kTarget, fmt::runtime(text), addr.to_string());
      emit_peer_address_event(app, name, addr);
      break;
    }
    case 23: {
      const auto count = std::get<events::PeerCountUpdated>(event.value).count;
      log::info(kTarget, "Peer count updated: {}", count);
      emit_logged(app, "peer-count-updated", json::Value(count));
      break;
    }
    case 24: {
      log::info(kTarget, "PeerEvent::LocalLibraryChanged received");
      co_await update_local_status(app, std::move(std::get<events::LocalLibraryChanged>(event.value).games));
      co_await emit_games_list(app);
      break;
    }
    case 25: {
      log::info(kTarget, "PeerEvent::ActiveOperationsChanged received");
      co_await replace_active_operations(
          app, std::move(std::get<events::ActiveOperationsChanged>(event.value).operations));
      co_await emit_games_list(app);
      break;
    }
    default: {
      const auto& e = std::get<events::RuntimeFailed>(event.value);
      const std::string component(peer::component_name(e.component));
      log::error(kTarget, "Peer runtime component {} failed: {}", component, e.error);
      emit_logged(app, "peer-runtime-failed",
                  json::Value::Array{json::Value(component), json::Value(e.error)});
    }
  }
}

}  // namespace vessiq::desktop
