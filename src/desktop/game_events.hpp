#pragma once

// The page's events about one game, whose payload is the game id. A failed event may come with its reason:
// "game-failure-reason" ({id, event, reason}) just before it, which the user reads. Log target
// `vessiq_desktop`.

#include <string>
#include <string_view>

#include "desktop/app_handle.hpp"

namespace vessiq::desktop {

/// The first line of a text, cut to at most `limit` bytes before a UTF-8 sequence's first byte: as much of a
/// reason as the page shows.
std::string first_line(std::string_view text, std::size_t limit = 500);

/// Emits `event` with the game id; a failed emit is logged, naming `label` (the peer event it came from).
void emit_game_event(const AppHandle& app, std::string_view event, const std::string& id,
                     std::string_view label);

/// Emits `event` with the game id; first, when `reason` is not empty, "game-failure-reason" with
/// {id, event, reason}. An emit that fails is logged, naming `label` (where the failure came from).
void emit_game_failure(const AppHandle& app, std::string_view event, const std::string& id,
                       std::string_view reason, std::string_view label);

}  // namespace vessiq::desktop
