/*
 * Builds the script that delivers an event and keeps the listener registrations. Page listeners
 * are grouped by window and then by event, so a whole window can be dropped at once; backend
 * listeners sit in one list in order of registration. One mutex guards both.
 */
#include "shell/events.hpp"

#include <algorithm>

namespace vessiq::shell {

// "ping" with payload 1 ends in `__emit("ping",1)`. The `&&` makes the script do nothing in a page
// without the bridge.
std::string event_delivery_script(std::string_view name, const json::Value& payload) {
  std::string script = "window.__vessiq_ipc&&window.__vessiq_ipc.__emit(";
  script += json::to_string(json::Value(name));
  script += ',';
  script += json::to_string(payload);
  script += ')';
  return script;
}

void ListenerRegistry::add_page(const std::string& window, const std::string& event, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  pages_[window].emplace(event, id);
}

void ListenerRegistry::remove_page(const std::string& window, const std::string& event, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto w = pages_.find(window);
  if (w == pages_.end())
    return;
  // Adding the same pair twice stores it twice, and each call here removes one of them. The loop
  // must stop after the erase, which invalidates `it`.
  auto [b, e] = w->second.equal_range(event);
  for (auto it = b; it != e; ++it)
    if (it->second == id) {
      w->second.erase(it);
      return;
    }
}

void ListenerRegistry::clear_window(const std::string& window) {
  std::lock_guard lock(mutex_);
  pages_.erase(window);
}

std::size_t ListenerRegistry::page_count(const std::string& window) const {
  std::lock_guard lock(mutex_);
  auto w = pages_.find(window);
  return w == pages_.end() ? 0 : w->second.size();
}

std::uint64_t ListenerRegistry::add_backend(std::string event, Callback callback) {
  std::lock_guard lock(mutex_);
  std::uint64_t id = next_id_++;
  backend_.push_back(Backend{id, std::move(event), std::move(callback)});
  return id;
}

void ListenerRegistry::remove_backend(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  std::erase_if(backend_, [&](const Backend& b) { return b.id == id; });
}

// A callback copied here can still run after remove_backend has dropped its registration.
std::vector<ListenerRegistry::Callback> ListenerRegistry::backend_for(std::string_view event) const {
  std::lock_guard lock(mutex_);
  std::vector<Callback> out;
  for (const auto& b : backend_)
    if (b.event == event)
      out.push_back(b.callback);
  return out;
}

}  // namespace vessiq::shell
