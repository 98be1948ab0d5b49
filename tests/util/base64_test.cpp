/*
 * Checks `encode` against known outputs for input lengths that leave zero, one and two bytes after
 * the last full group of three.
 */
#include "util/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

namespace vessiq::base64 {
namespace {

TEST(Base64, StandardAlphabetWithPadding) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {"abcd", "YWJjZA=="}};
  for (const auto& [in, out] : cases)
    EXPECT_EQ(encode(std::string(in.data(), in.size())), out);
  // The explicit length 4 keeps the trailing zero byte.
  EXPECT_EQ(encode(std::string("\xff\xfe\xfd\x00", 4)), "//79AA==");
}

}  // namespace
}  // namespace vessiq::base64
