/*
 * Sends the page events about a single game, with the bare game id as payload. Both public
 * emitters go through emit_labelled(), which logs a failed send and returns nothing, so callers
 * carry on either way. A failure with a reason becomes two events, the reason first, so that the
 * page has the text when the failure arrives.
 */
#include "desktop/game_events.hpp"

#include "desktop/page_contract.hpp"
#include "log/log.hpp"

namespace vessiq::desktop {

namespace {

constexpr std::string_view kTarget = "vessiq_desktop";

void emit_labelled(const AppHandle& app, std::string_view event, json::Value payload,
                   std::string_view label) {
  if (auto emitted = app.emit(std::string(event), std::move(payload)); !emitted)
    log::error(kTarget, "{}: Failed to emit {} event: {}", label, event, emitted.error());
}

}  // namespace

void emit_game_event(const AppHandle& app, std::string_view event, const std::string& id,
                     std::string_view label) {
  emit_labelled(app, event, json::Value(id), label);
}

std::string first_line(std::string_view text, std::size_t limit) {
  // Without a newline, find gives npos and the whole text stays.
  text = text.substr(0, text.find('\n'));
  if (text.size() > limit) {
    // Steps back while the cut would fall on a continuation byte. "aé" with limit 2 has its second
    // "é" byte at index 2, so the limit drops to 1 and "a" remains.
    while (limit > 0 && (static_cast<unsigned char>(text[limit]) & 0xC0) == 0x80)
      --limit;
    text = text.substr(0, limit);
  }
  return std::string(text);
}

void emit_game_failure(const AppHandle& app, std::string_view event, const std::string& id,
                       std::string_view reason, std::string_view label) {
  if (!reason.empty()) {
    emit_labelled(
        app, page::events::game_failure_reason,
        json::Value::Object{{"id", id}, {"event", std::string(event)}, {"reason", first_line(reason)}},
        label);
  }
  emit_labelled(app, event, json::Value(id), label);
}

}  // namespace vessiq::desktop
