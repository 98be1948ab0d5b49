/*
 * Builds a peer context whose shared slots are all filled, and gives tests small helpers for
 * reading queued events and controlling time. The context factory makes every slot anew on each
 * call. The event helpers chain: one empties a receiver into a vector, the other turns that vector
 * into names that compare easily.
 */
#pragma once

#include <atomic>

#include "../core/core_support.hpp"
#include "../rt/rt_test_support.hpp"
#include "peer/context.hpp"
#include "peer/events.hpp"
#include "rt/time.hpp"

namespace vessiq::peer::testing {

inline PeerCtx make_ctx(std::string peer_id = "00000000000000000000000000000001") {
  PeerCtx ctx;
  ctx.game_dir = make_shared_lock<std::filesystem::path>();
  ctx.local_game_db = make_shared_lock<std::optional<db::GameDb>>();
  ctx.local_library = make_shared_lock<library::LocalLibraryState>();
  ctx.peer_db = make_shared_lock<PeerDb>();
  ctx.local_peer_addr = make_shared_lock<std::optional<proto::SocketAddr>>();
  ctx.active_operations = make_shared_lock<ActiveOperationsMap>();
  ctx.active_downloads = make_shared_lock<ActiveDownloadsMap>();
  ctx.catalog = make_shared_lock<CatalogIds>();
  ctx.peer_id = std::move(peer_id);
  return ctx;
}

/// Every event queued so far.
inline std::vector<PeerEvent> drain(EventReceiver& rx) {
  std::vector<PeerEvent> out;
  // Stops at the first empty receive, so events sent later need another call.
  while (auto e = rx.try_recv())
    out.push_back(std::move(*e));
  return out;
}

inline std::vector<std::string> names(const std::vector<PeerEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    out.emplace_back(e.name());
  return out;
}

/// A monotonic clock that moves only when told.
struct FakeClock {
  // Atomic, so one thread may move the time while another reads it; it also makes the clock
  // non-copyable.
  std::atomic<rt::Clock::time_point> now{rt::Clock::now()};
  rt::Clock::time_point operator()() const { return now.load(); }
};

}  // namespace vessiq::peer::testing
