#pragma once

// Byte counts that stop at the largest value instead of wrapping: a count fed by peers' numbers must never
// turn small again.

#include <atomic>
#include <cstdint>
#include <limits>

namespace vessiq {

/// `a + b`, or the largest value when the sum does not fit.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  return a > kMax - b ? kMax : a + b;
}

/// Adds `n` to `counter` as `saturating_add` does, atomically (relaxed order).
inline void saturating_add(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
  std::uint64_t current = counter.load(std::memory_order_relaxed);
  while (!counter.compare_exchange_weak(current, saturating_add(current, n), std::memory_order_relaxed)) {
  }
}

}  // namespace vessiq
