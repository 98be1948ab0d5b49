/*
 * Gives tests of the peer services a ready-made context, takes the queued events out of a receiver
 * as a list that can be reduced to names, and offers a clock that stands still until the test sets
 * it.
 */
#pragma once

#include <atomic>

#include "peer/context.hpp"
#include "peer/events.hpp"
#include "rt/time.hpp"
#include "support/record_builders.hpp"
#include "support/rt_test_support.hpp"

namespace vessiq::peer::testing {

inline PeerCtx make_ctx(std::string peer_id = "00000000000000000000000000000001") {
  return make_peer_ctx({}, {}, make_shared_lock<PeerDb>(), nullptr, make_shared_lock<CatalogIds>(),
                       std::move(peer_id), rt::CancellationToken(), nullptr);
}

/// Every event queued so far.
inline std::vector<PeerEvent> drain(EventReceiver& rx) {
  std::vector<PeerEvent> out;
  // The first empty answer ends the loop, so an event queued after that needs another drain.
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
  // Atomic, so a test can set the time while another thread reads the clock.
  std::atomic<rt::Clock::time_point> now{rt::Clock::now()};
  rt::Clock::time_point operator()() const { return now.load(); }
};

}  // namespace vessiq::peer::testing
