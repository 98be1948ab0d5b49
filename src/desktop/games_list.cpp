/*
 * Builds the games list that the page shows and sends it as one event. emit_games_list() copies
 * what it needs from the shared state under read locks, then builds the payload from the catalogue
 * entries and the running operations. Whether a game can host a server is looked up on disk for
 * each build, not stored with the game. The JSON builders take their data as arguments and touch
 * no shared state, so they can be used without an AppHandle.
 */
#include "desktop/games_list.hpp"

#include <algorithm>

#include "desktop/file_kind.hpp"
#include "desktop/page_contract.hpp"
#include "log/log.hpp"
#include "platform/fs.hpp"
#include "platform/win_path.hpp"

namespace vessiq::desktop {

namespace {

constexpr std::string_view kTarget = "vessiq_desktop";

// An absent text becomes a default json::Value, so the key stays in the entry and the page can
// count on it.
json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

}  // namespace

bool can_host_server(const std::string& game_dir, const db::Game& game) {
  // The tests on memory come before the file lookup, so a game that is not installed costs no disk
  // access. The id is checked here because the next line makes it a folder name.
  if (game_dir.empty() || !game.installed || !platform::winpath::is_plain_game_id(game.id))
    return false;
  return names_regular_file(std::filesystem::path(game_dir) / game.id / "server_start.cmd");
}

json::Value game_list_entry(const db::Game& g, bool can_host) {
  return json::Value::Object{{"id", g.id},
                             {"name", g.name},
                             {"description", g.description},
                             {"release_year", g.release_year},
                             {"publisher", g.publisher},
                             {"max_players", g.max_players},
                             {"version", g.version},
                             {"genre", g.genre},
                             {"size", g.size},
                             {"downloaded", g.downloaded},
                             {"installed", g.installed},
                             {"availability", db::to_string(g.availability)},
                             {"ovk_game_version", optional_text(g.ovk_game_version)},
                             {"local_version", optional_text(g.local_version)},
                             {"peer_count", g.peer_count},
                             {"can_host_server", can_host}};
}

json::Value games_json(const db::GameDb& games, const std::string& game_dir) {
  json::Value::Array list;
  // The loop works on pointers to the games, so the database must not change until the list is
  // built; emit_games_list() holds its read lock for that.
  for (const db::Game* game : db::all_games_sorted(games))
    list.push_back(game_list_entry(*game, can_host_server(game_dir, *game)));
  return list;
}

json::Value active_operations_json(std::vector<peer::ActiveOperation> operations) {
  // The vector is the function's own copy, so sorting leaves the caller's order alone. Ids sort as
  // text: "g10" comes before "g2".
  std::ranges::sort(operations, {}, &peer::ActiveOperation::id);
  json::Value::Array active;
  for (const auto& op : operations)
    active.push_back(
        json::Value::Object{{"id", op.id}, {"operation", peer::operation_kind_name(op.operation)}});
  return active;
}

json::Value games_list_payload(const db::GameDb& games, const std::string& game_dir,
                               std::vector<peer::ActiveOperation> operations) {
  return json::Value::Object{{"games", games_json(games, game_dir)},
                             {"active_operations", active_operations_json(std::move(operations))}};
}

rt::Task<void> emit_games_list(AppHandle app) {
  // Declared outside the block so that the finished JSON outlives the lock on the games, which
  // ends with the block.
  json::Value games_value;
  {
    auto games = co_await app.state.games->read();
    const std::string game_dir = *co_await app.state.game_dir->read();
    // The page gets no event at all in this case, not an empty list, so it keeps what it last
    // showed.
    if (games->games.empty()) {
      log::debug(kTarget, "Game database empty; skipping emit");
      co_return;
    }
    games_value = games_json(*games, game_dir);
  }
  std::vector<peer::ActiveOperation> operations;
  {
    // This lock is taken after the one on the games is released. The two halves of the payload can
    // thus come from slightly different moments.
    auto active = co_await app.state.active_operations->read();
    for (const auto& [id, kind] : *active)
      operations.push_back({id, kind});
  }
  // The members must match those of games_list_payload(), which builds the same shape from its
  // arguments.
  json::Value payload =
      json::Value::Object{{"games", std::move(games_value)},
                          {"active_operations", active_operations_json(std::move(operations))}};
  constexpr std::string_view event = page::events::games_list_updated;
  if (auto emitted = app.emit(std::string(event), std::move(payload)); emitted)
    log::info(kTarget, "Emitted {} event", event);
  else
    log::error(kTarget, "Failed to emit {} event: {}", event, emitted.error());
}

}  // namespace vessiq::desktop
