/*
 * Checks a registry that holds one object per type: the type itself is the key, and a second
 * object of the same type ends the process.
 */
#include "shell/state.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vessiq::shell {
namespace {

struct Counter {
  int value = 0;
};

TEST(StateRegistry, LooksStateUpByType) {
  StateRegistry s;
  s.manage(Counter{3});
  s.manage(std::string("x"));
  EXPECT_EQ(s.get<Counter>().value, 3);
  // Writes through the returned reference, so the next lookup must see 4.
  s.get<Counter>().value = 4;
  EXPECT_EQ(s.get<Counter>().value, 4);
  EXPECT_EQ(s.get<std::string>(), "x");
  // Asking for a type never registered gives a null pointer here.
  EXPECT_EQ(s.try_get<int>(), nullptr);
}

TEST(StateRegistryDeathTest, ASecondRegistrationOfOneTypeIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  StateRegistry s;
  s.manage(Counter{});
  EXPECT_EXIT(s.manage(Counter{}), ::testing::ExitedWithCode(101), "is already being managed");
}

}  // namespace
}  // namespace vessiq::shell
