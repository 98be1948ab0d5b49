#include "log/throttle.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vessiq::log {
namespace {

using namespace std::chrono_literals;

// The first record of a cause passes, the next ones within the interval are counted, and the first after it
// passes with their number; each cause keeps its own interval.
TEST(ThrottleTest, OneRecordPerCausePerInterval) {
  Throttle throttle(10s);
  const Throttle::Clock::time_point t0{};
  EXPECT_EQ(throttle.admit("idle", t0), 0u);
  for (int i = 1; i <= 843; ++i)
    EXPECT_FALSE(throttle.admit("idle", t0 + i * 10ms));
  EXPECT_EQ(throttle.admit("reset", t0 + 1s), 0u);
  EXPECT_FALSE(throttle.admit("idle", t0 + 9999ms));
  EXPECT_EQ(throttle.admit("idle", t0 + 10s), 844u);
  EXPECT_FALSE(throttle.admit("idle", t0 + 11s));
  EXPECT_EQ(throttle.admit("idle", t0 + 30s), 1u);
  EXPECT_EQ(throttle.admit("idle", t0 + 60s), 0u);
  EXPECT_EQ(left_out_note(844), " (844 more like it left out)");
  EXPECT_EQ(left_out_note(0), "");
}

// Causes beyond the bound share one count, so that no choice of causes grows the throttle without end.
TEST(ThrottleTest, CausesBeyondTheBoundShareOneCount) {
  Throttle throttle(10s);
  const Throttle::Clock::time_point t0{};
  for (std::size_t i = 0; i < Throttle::kMaxCauses; ++i)
    EXPECT_EQ(throttle.admit("cause " + std::to_string(i), t0), 0u);
  EXPECT_EQ(throttle.admit("one more", t0), 0u);
  EXPECT_FALSE(throttle.admit("and another", t0 + 1s));
  EXPECT_EQ(throttle.admit("yet another", t0 + 10s), 1u);
  EXPECT_FALSE(throttle.admit("cause 0", t0 + 1s));
}

}  // namespace
}  // namespace vessiq::log
