#pragma once

// At most one record per cause per interval, for failures that others can repeat at will (a flood of
// connections left to idle out): the first record of a cause passes, the others within the interval are
// counted, and the next that passes says how many were left out.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vessiq::log {

class Throttle {
 public:
  using Clock = std::chrono::steady_clock;

  /// The most causes kept apart; further ones share one count.
  static constexpr std::size_t kMaxCauses = 64;

  explicit Throttle(Clock::duration interval) : interval_(interval) {}

  /// Whether a record of `cause` may be written at `now`: nothing when it is left out, else how many records
  /// of the cause were left out since the last one written. `cause` should come from a small fixed set (an
  /// error category, not a peer's text).
  std::optional<std::uint64_t> admit(std::string_view cause, Clock::time_point now = Clock::now());

 private:
  struct Cause {
    Clock::time_point written;
    std::uint64_t left_out = 0;
  };

  const Clock::duration interval_;
  std::mutex mutex_;
  std::map<std::string, Cause, std::less<>> causes_;
};

/// The tail of a record that `Throttle::admit` let through: " (N more like it left out)", empty for none.
std::string left_out_note(std::uint64_t left_out);

}  // namespace vessiq::log
