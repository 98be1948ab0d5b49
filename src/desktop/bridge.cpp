/*
 * Carries events of the peer runtime into the application: it logs them, updates the shared state
 * where an event changes it, and emits page events. forward_peer_events takes events from the
 * receiver one by one, and handle_peer_event picks the on_event overload for the type held in the
 * variant. Events that carry just a game id or an address are driven by the tables kGameEvent and
 * kAddressEvent; the others have handlers of their own. Handlers that change the games or the
 * active operations do so first and emit the games list afterwards.
 */
#include "desktop/bridge.hpp"

#include <set>

#include "desktop/game_events.hpp"
#include "desktop/games_list.hpp"
#include "desktop/page_contract.hpp"
#include "json/debug_format.hpp"
#include "log/log.hpp"

namespace vessiq::desktop {

namespace {

namespace events = peer::events;
using log::Level;

constexpr std::string_view kTarget = "vessiq_desktop";

// How the bridge shows an event whose page form is its game id: the level of its log line and whether that
// line names the id, the page's event, and whether the game's pending install settings go.
struct GameEventRow {
  // Each specialisation below fills these in order. An event type that keeps the empty row has an
  // empty event name, which shuts it out of the generic on_event.
  Level level;
  bool names_id;
  std::string_view event;
  bool clears_settings;
};

namespace to_page = page::events;

// The row of each event type whose page form is its game id; the other types keep the empty row.
template <class E>
constexpr GameEventRow kGameEvent{};

template <>
constexpr GameEventRow kGameEvent<events::DownloadGameFilesBegin>{Level::Info, false,
                                                                  to_page::game_download_begin, false};
template <>
constexpr GameEventRow kGameEvent<events::DownloadGameFilesFinished>{Level::Info, false,
                                                                     to_page::game_download_finished, false};
template <>
constexpr GameEventRow kGameEvent<events::DownloadGameFilesFailed>{Level::Warn, false,
                                                                   to_page::game_download_failed, true};
template <>
constexpr GameEventRow kGameEvent<events::DownloadGameFilesAllPeersGone>{
    Level::Warn, true, to_page::game_download_peers_gone, true};
template <>
constexpr GameEventRow kGameEvent<events::InstallGameFinished>{Level::Info, true,
                                                               to_page::game_install_finished, false};
template <>
constexpr GameEventRow kGameEvent<events::InstallGameFailed>{Level::Warn, true, to_page::game_install_failed,
                                                             false};
template <>
constexpr GameEventRow kGameEvent<events::UninstallGameBegin>{Level::Info, true,
                                                              to_page::game_uninstall_begin, false};
template <>
constexpr GameEventRow kGameEvent<events::UninstallGameFinished>{Level::Info, true,
                                                                 to_page::game_uninstall_finished, false};
template <>
constexpr GameEventRow kGameEvent<events::UninstallGameFailed>{Level::Warn, true,
                                                               to_page::game_uninstall_failed, false};
template <>
constexpr GameEventRow kGameEvent<events::RemoveDownloadedGameBegin>{
    Level::Info, true, to_page::game_remove_download_begin, false};
template <>
constexpr GameEventRow kGameEvent<events::RemoveDownloadedGameFinished>{
    Level::Info, true, to_page::game_remove_download_finished, false};
template <>
constexpr GameEventRow kGameEvent<events::RemoveDownloadedGameFailed>{
    Level::Warn, true, to_page::game_remove_download_failed, false};
// Dropping the settings here, as for the two failed downloads above, keeps a later GotGameFiles
// for the same id from picking up settings of an earlier attempt.
template <>
constexpr GameEventRow kGameEvent<events::NoPeersHaveGame>{Level::Warn, true, to_page::game_no_peers, true};

// How the bridge shows an event whose page form is a peer's address: its log line ("{}" is the address) and
// the page's event.
struct AddressEventRow {
  std::string_view log;
  std::string_view event;
};

// The same scheme as kGameEvent: an empty event name means that the type is not an address event.
template <class E>
constexpr AddressEventRow kAddressEvent{};

template <>
constexpr AddressEventRow kAddressEvent<events::PeerConnected>{"Peer connected: {}", to_page::peer_connected};
template <>
constexpr AddressEventRow kAddressEvent<events::PeerDisconnected>{"Peer disconnected: {}",
                                                                  to_page::peer_disconnected};
template <>
constexpr AddressEventRow kAddressEvent<events::PeerDiscovered>{"Peer discovered: {}",
                                                                to_page::peer_discovered};
template <>
constexpr AddressEventRow kAddressEvent<events::PeerLost>{"Peer lost: {}", to_page::peer_lost};

// A failed emit is logged and goes no further, so the handler carries on and later events are
// still forwarded.
void emit_logged(const AppHandle& app, std::string_view event, json::Value payload) {
  if (auto emitted = app.emit(std::string(event), std::move(payload)); !emitted)
    log::error(kTarget, "Failed to emit {} event: {}", event, emitted.error());
}

// The text is a format string known only at run time, so the compiler does not check it; it must
// hold no more than one "{}". The same address text goes to the log and to the page.
void emit_peer_address_event(const AppHandle& app, std::string_view event, std::string_view text,
                             const proto::SocketAddr& addr) {
  const std::string shown = addr.to_string();
  log::info(kTarget, fmt::runtime(text), shown);
  emit_logged(app, event, json::Value(shown));
}

// Takes over the peer count and the newest version from the games that peers offer. The catalogue
// decides which games exist: an offered game with an unknown id is logged and skipped, never
// added.
rt::Task<void> merge_peer_games(AppHandle app, std::vector<db::Game> offered) {
  for (const auto& game : offered)
    log::trace(kTarget, "peer event ListGames iter: {}", db::to_text(game));
  // The guard lives to the end of the coroutine, so other users of the lock see neither the zeroed
  // counts nor a half-merged list.
  auto games = co_await app.state.games->write();
  // The offer replaces the earlier counts, so a game that is no longer offered must fall to 0.
  for (auto& [id, game] : games->games)
    game.peer_count = 0;
  for (auto& peer_game : offered) {
    auto it = games->games.find(peer_game.id);
    if (it == games->games.end()) {
      log::debug(kTarget, "Peer advertised unknown game {}; ignoring because game.db is ground truth",
                 json::bounded_text(peer_game.id));
      continue;
    }
    db::Game& game = it->second;
    game.peer_count = peer_game.peer_count;
    // The version moves only upwards here: a missing one is filled, an older or equal one from a
    // peer is ignored. The texts are compared byte by byte, which for eight-digit versions agrees
    // with the number: "20240131" is less than "20240201".
    if (peer_game.ovk_game_version &&
        (!game.ovk_game_version || *game.ovk_game_version < *peer_game.ovk_game_version)) {
      game.ovk_game_version = peer_game.ovk_game_version;
      log::debug(kTarget, "Updated ovk_game_version for {} to {} based on peer data", game.id,
                 json::bounded_text(*game.ovk_game_version));
    }
  }
}

// True for a game with no trace of a local copy, which is also how ovk_row_to_game leaves a fresh
// record.
bool in_load_state(const db::Game& game) {
  return !game.downloaded && !game.installed && !game.local_version &&
         game.availability == db::Availability::LocalOnly;
}

// Treats the list as a full snapshot of the local games: listed games take over its state, and
// catalogue games that it lacks are reset to having no local copy. An empty list therefore resets
// every game.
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
    // Derived from the downloaded flag and not copied from the snapshot, so a game that is
    // installed but not downloaded becomes LocalOnly.
    game.availability = game.downloaded ? db::Availability::Ready : db::Availability::LocalOnly;
    log::debug(kTarget, "Updated local game status for: {}", game.id);
  }
  for (auto& [id, game] : games->games) {
    // Games already without a local copy are passed over; otherwise each snapshot would log a line
    // for every catalogue game that is not on this machine.
    if (seen.contains(id) || in_load_state(game))
      continue;
    log::info(kTarget, "Game {} missing from peer local snapshot; marking as unavailable locally", id);
    game.downloaded = false;
    game.installed = false;
    game.local_version.reset();
    game.availability = db::Availability::LocalOnly;
  }
}

// The event carries the whole set, so an operation missing from it counts as ended. If an id
// occurs twice, the later entry stays.
rt::Task<void> replace_active_operations(AppHandle app, std::vector<peer::ActiveOperation> operations) {
  auto active = co_await app.state.active_operations->write();
  active->clear();
  for (auto& op : operations)
    (*active)[op.id] = op.operation;
}

// Sends the file list back to the peer runtime as a download command, with the player name and
// language that were stored for this game, if there are any.
rt::Task<void> hand_over_download(AppHandle app, events::GotGameFiles files) {
  std::optional<InstallSettings> settings;
  {
    // The inner block releases the write lock before the next await, so the two locks are never
    // held together.
    auto pending = co_await app.state.install_settings->write();
    if (auto it = pending->find(files.id); it != pending->end()) {
      // Moved out and erased in one go under the lock, so one set of settings serves one download.
      settings = std::move(it->second);
      pending->erase(it);
    }
  }
  // Copies the sender out; the read guard is a temporary that ends with this statement, so no lock
  // is held during the send. With no sender the hand-over ends quietly, and the settings have been
  // taken by then.
  std::optional<peer::CommandSender> sender = *co_await app.state.peer_command_tx->read();
  if (!sender)
    co_return;
  peer::commands::DownloadGameFiles command{std::move(files.id), std::move(files.file_descriptions),
                                            std::nullopt, std::nullopt};
  // Without stored settings both members stay empty in the command.
  if (settings) {
    command.player_name = std::move(settings->player_name);
    command.language = std::move(settings->language_word);
  }
  if (auto sent = sender->send(std::move(command)); !sent)
    log::error(kTarget, "Failed to send PeerCommand::DownloadGameFiles: {}", sent.error().message());
}

// One handler per event type; `label` is the event's log name.

template <class E>
requires(!kGameEvent<E>.event.empty()) rt::Task<void> on_event(AppHandle app, E e, std::string label) {
  // Serves the types that have a row in kGameEvent. A type with neither a row nor an overload of
  // its own stops the build at the visit in handle_peer_event.
  constexpr GameEventRow row = kGameEvent<E>;
  if (row.names_id)
    log::write(row.level, kTarget, "{} received for {}", label, e.id);
  else
    log::write(row.level, kTarget, "{} received", label);
  // Done before the page hears of the event, so settings stored in answer to it are not wiped.
  if (row.clears_settings)
    co_await clear_install_settings(app, e.id);
  // Decided at compile time: an event type with a reason member sends the reason along, the others
  // send the id alone.
  if constexpr (requires { e.reason; })
    emit_game_failure(app, row.event, e.id, e.reason, label);
  else
    emit_game_event(app, row.event, e.id, label);
}

rt::Task<void> on_event(AppHandle app, events::InstallGameBegin e, std::string label) {
  log::info(kTarget, "PeerEvent::InstallGameBegin received for {}: {}", e.id,
            peer::install_operation_name(e.operation));
  emit_game_event(app, page::events::game_install_begin, e.id, label);
  // Nothing is awaited here; the co_return makes this a coroutine, so it returns the same task
  // type as the other handlers.
  co_return;
}

rt::Task<void> on_event(AppHandle app, events::LocalPeerReady e, std::string) {
  const std::string addr = e.addr.to_string();
  log::info(kTarget, "Local peer ready: {} at {}", e.peer_id, addr);
  // The page gets a two-element array, the peer id first and the address second.
  emit_logged(app, page::events::peer_local_ready,
              json::Value::Array{json::Value(e.peer_id), json::Value(addr)});
  co_return;
}

rt::Task<void> on_event(AppHandle app, events::ListGames e, std::string) {
  log::info(kTarget, "PeerEvent::ListGames received");
  co_await merge_peer_games(app, std::move(e.games));
  // The merge has finished and given up its write lock at this point, so the list goes out with
  // the merged values.
  co_await emit_games_list(app);
}

rt::Task<void> on_event(AppHandle app, events::GotGameFiles e, std::string label) {
  log::info(kTarget, "PeerEvent::GotGameFiles received");
  // Comes before the hand-over because that call moves the event, id included.
  emit_game_event(app, page::events::game_download_pre, e.id, label);
  co_await hand_over_download(app, std::move(e));
}

// Goes to the debug log alone; the page follows a download through DownloadGameFilesProgress.
rt::Task<void> on_event(AppHandle, events::DownloadGameFileChunkFinished e, std::string) {
  log::debug(kTarget,
             "PeerEvent::DownloadGameFileChunkFinished received for {}: {} offset {} length {} from {}", e.id,
             e.relative_path, e.offset, e.length, e.peer_addr.to_string());
  co_return;
}

rt::Task<void> on_event(AppHandle app, events::DownloadGameFilesProgress e, std::string) {
  emit_logged(app, page::events::game_download_progress,
              json::Value::Object{{"id", e.id},
                                  {"downloaded_bytes", e.downloaded_bytes},
                                  {"total_bytes", e.total_bytes},
                                  {"bytes_per_second", e.bytes_per_second},
                                  {"active_peer_count", e.active_peer_count}});
  co_return;
}

// Takes the event types that have a row in kAddressEvent. No type has a row in both tables, so the
// two templates do not compete.
template <class E>
requires(!kAddressEvent<E>.event.empty()) rt::Task<void> on_event(AppHandle app, E e, std::string) {
  constexpr AddressEventRow row = kAddressEvent<E>;
  emit_peer_address_event(app, row.event, row.log, e.addr);
  co_return;
}

rt::Task<void> on_event(AppHandle app, events::PeerCountUpdated e, std::string) {
  log::info(kTarget, "Peer count updated: {}", e.count);
  // The payload is the bare number, not an object.
  emit_logged(app, page::events::peer_count_updated, json::Value(e.count));
  co_return;
}

rt::Task<void> on_event(AppHandle app, events::LocalLibraryChanged e, std::string) {
  log::info(kTarget, "PeerEvent::LocalLibraryChanged received");
  co_await update_local_status(app, std::move(e.games));
  co_await emit_games_list(app);
}

rt::Task<void> on_event(AppHandle app, events::ActiveOperationsChanged e, std::string) {
  log::info(kTarget, "PeerEvent::ActiveOperationsChanged received");
  co_await replace_active_operations(app, std::move(e.operations));
  co_await emit_games_list(app);
}

// Only reports the failure: the log and the page get the component name and the error text, and no
// state changes here.
rt::Task<void> on_event(AppHandle app, events::RuntimeFailed e, std::string) {
  const std::string component(peer::component_name(e.component));
  log::error(kTarget, "Peer runtime component {} failed: {}", component, e.error);
  emit_logged(app, page::events::peer_runtime_failed,
              json::Value::Array{json::Value(component), json::Value(e.error)});
  co_return;
}

}  // namespace

rt::Task<void> clear_install_settings(AppHandle app, std::string id) {
  auto pending = co_await app.state.install_settings->write();
  // Erasing an id that has no stored settings does nothing, so callers need not check first.
  pending->erase(id);
}

// Each event is handled to its end before the next is taken, so state changes and page events keep
// the order of arrival. The loop ends when recv gives an empty result.
rt::Task<void> forward_peer_events(AppHandle app, peer::EventReceiver events) {
  while (auto event = co_await events.recv())
    co_await handle_peer_event(app, std::move(*event));
}

rt::Task<void> handle_peer_event(AppHandle app, peer::PeerEvent event) {
  // Built before the visit because the handler moves the value out of the event.
  std::string label = fmt::format("PeerEvent::{}", event.name());
  // The visit only creates the task, which is awaited after the lambda has returned. That works
  // because the handlers take their parameters by value and so own what they use.
  co_await std::visit([&](auto& e) { return on_event(app, std::move(e), std::move(label)); }, event.value);
}

}  // namespace vessiq::desktop
