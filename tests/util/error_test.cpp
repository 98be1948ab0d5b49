/*
 * Checks how an error keeps its cause under added context, and how a failed `Result` passes
 * through the TRY macro to the caller.
 */
#include "util/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace vessiq {
namespace {

Result<int> parse_positive(int v) {
  if (v <= 0)
    return fail("value {} is not positive", v);
  return v;
}

Result<int> doubled(int v) {
  // For -1 the macro returns the failure with its context in front, so the doubling is never
  // reached; for 4, x is 4 and the result 8.
  VESSIQ_TRY_ASSIGN(const int x, with_context(parse_positive(v), "failed to double {}", v));
  return 2 * x;
}

TEST(Error, ContextBecomesMessageAndKeepsCause) {
  const Error root = Error::from_errno(ENOENT);
  const Error outer = root.context("failed to open /x").context("failed to load index");

  EXPECT_EQ(outer.message(), "failed to load index");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "failed to open /x");
  EXPECT_EQ(outer.chain(), "failed to load index: failed to open /x: No such file or directory");
  EXPECT_EQ(fmt::format("{}", outer), outer.chain());
  // The errno sits two contexts down, so the test must look through the causes.
  EXPECT_TRUE(outer.is_not_found());
  EXPECT_EQ(root.chain(), "No such file or directory");  // the original is unchanged
  // A file where a folder of the path should be: nothing below it exists either.
  EXPECT_TRUE(Error::from_errno(ENOTDIR).context("x").is_not_found());
  EXPECT_FALSE(Error::from_errno(EACCES).is_not_found());
}

TEST(Error, TryMacrosPropagateAndContextOnlyTouchesFailures) {
  EXPECT_EQ(doubled(4).value(), 8);
  const auto failed = doubled(-1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain(), "failed to double -1: value -1 is not positive");
  // This failure was made from text alone, with no errno behind it.
  EXPECT_FALSE(failed.error().code());
}

}  // namespace
}  // namespace vessiq
