/*
 * Keeps, per cause, the time of the last admitted record and a count of those refused since, and
 * words that count for the next record.
 */
#include "log/throttle.hpp"

#include <fmt/format.h>

namespace vessiq::log {

namespace {

constexpr std::string_view kOtherCauses = "<other causes>";

}  // namespace

std::optional<std::uint64_t> Throttle::admit(std::string_view cause, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto found = causes_.find(cause);
  if (found == causes_.end()) {
    // At 64 entries a new cause falls back to the shared one, which can become the 65th.
    if (causes_.size() >= kMaxCauses)
      cause = kOtherCauses;
    found = causes_.find(cause);
    if (found == causes_.end()) {
      causes_.emplace(std::string(cause), Cause{now, 0});
      return 0;
    }
  }
  Cause& state = found->second;
  if (now - state.written < interval_) {
    ++state.left_out;
    return std::nullopt;
  }
  const std::uint64_t left_out = state.left_out;
  // Refused records do not extend the wait: with a 10 s interval, records at 0, 4, 9 and 12 s give
  // 0, nothing, nothing, 2.
  state = Cause{now, 0};
  return left_out;
}

std::string left_out_note(std::uint64_t left_out) {
  if (left_out == 0)
    return {};
  return fmt::format(" ({} more like it left out)", left_out);
}

}  // namespace vessiq::log
