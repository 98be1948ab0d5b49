#pragma once

// Waiting for an event from a test's own thread. The limit only bounds a failure: on a loaded machine an
// event may take seconds, so tests wait for it instead of sleeping a guessed time.

#include <chrono>
#include <thread>

namespace vessiq::testing {

/// Polls `done` every few milliseconds until it holds or `limit` has passed; returns whether it held.
template <class Pred>
bool wait_until(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace vessiq::testing
