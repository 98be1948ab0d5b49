#pragma once

// Events between the backend and the pages. A page's listeners live in the page (the injected bridge); the
// shell keeps the registrations that pages announce through "plugin:event|listen" and the backend's own
// listeners. Delivery into a page is one script built from the JSON encodings of the name and the payload
// only, so no event name or payload can add script of its own.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace vessiq::shell {

/// The script that hands one event to a page's bridge.
std::string event_delivery_script(std::string_view name, const json::Value& payload);

/// An event's name and payload, as backend listeners receive it.
struct Event {
  std::string name;
  json::Value payload;
};

/// Listener registrations: page listeners by window label, and backend callbacks. Thread-safe.
class ListenerRegistry {
 public:
  using Callback = std::function<void(const Event&)>;

  void add_page(const std::string& window, const std::string& event, std::uint64_t id);
  void remove_page(const std::string& window, const std::string& event, std::uint64_t id);
  /// Forgets every registration of a window (its page went away).
  void clear_window(const std::string& window);
  std::size_t page_count(const std::string& window) const;

  /// A backend listener; answers its id.
  std::uint64_t add_backend(std::string event, Callback callback);
  void remove_backend(std::uint64_t id);
  /// The backend callbacks for `event`, copied so they can run without the lock.
  std::vector<Callback> backend_for(std::string_view event) const;

 private:
  struct Backend {
    std::uint64_t id;
    std::string event;
    Callback callback;
  };
  mutable std::mutex mutex_;
  std::map<std::string, std::multimap<std::string, std::uint64_t>> pages_;
  std::vector<Backend> backend_;
  std::uint64_t next_id_ = 1;
};

}  // namespace vessiq::shell
