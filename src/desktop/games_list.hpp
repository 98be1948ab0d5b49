#pragma once

// "games-list-updated": the whole catalogue ordered by name, each game with `can_host_server`, and the active
// operations ordered by game id. Rebuilt in full on every call. Log target `vessiq_desktop`.

#include <string>
#include <vector>

#include "db/game.hpp"
#include "desktop/app_handle.hpp"
#include "json/value.hpp"
#include "peer/face/peer.hpp"

namespace vessiq::desktop {

/// True when a game directory is set, the game is installed, its id is a plain game id and its folder holds
/// a regular file "server_start.cmd" (links followed), tested in that order.
bool can_host_server(const std::string& game_dir, const db::Game& game);

/// One entry of the payload: the `Game` fields in order, then `can_host_server`.
json::Value game_list_entry(const db::Game& game, bool can_host_server);

/// The `games` member: every catalogue game ordered by name.
json::Value games_json(const db::GameDb& games, const std::string& game_dir);
/// The `active_operations` member: `id` and `operation` per entry, ordered by game id.
json::Value active_operations_json(std::vector<peer::ActiveOperation> operations);

/// The payload from a catalogue and a copy of the active operations.
json::Value games_list_payload(const db::GameDb& games, const std::string& game_dir,
                               std::vector<peer::ActiveOperation> operations);

/// Emits the list to every window; with an empty catalogue only logs "Game database empty; skipping emit".
rt::Task<void> emit_games_list(AppHandle app);

}  // namespace vessiq::desktop
