/*
 * Checks UTF-8 decoding one sequence at a time, and the validation, lossy conversion and trimming
 * of whole strings, with malformed input in each.
 */
#include "util/utf8.hpp"

#include <gtest/gtest.h>

namespace vessiq::utf8 {
namespace {

TEST(Utf8, SequencesAndTheirMaximalSubparts) {
  struct Case {
    std::string bytes;
    // Bytes to consume at the start: E2 82 could still begin a character, so it counts as 2, while
    // 80 can never follow E0, so that case stops at 1.
    std::size_t length;
    bool valid;
  };
  const Case cases[] = {
      {"a", 1, true},
      {"\xc3\xa9", 2, true},           // é
      {"\xe2\x82\xac", 3, true},       // €
      {"\xf0\x9f\x8e\xae", 4, true},   // 🎮
      {"\xc0\x80", 1, false},          // overlong
      {"\xe0\x80\x80", 1, false},      // overlong
      {"\xed\xa0\x80", 1, false},      // a surrogate
      {"\xf4\x90\x80\x80", 1, false},  // above U+10FFFF
      {"\xe2\x82", 2, false},          // cut short: one U+FFFD for both bytes
      {"\xf0\x9f\x8e"
       "a",
       3, false},          // cut short before an ASCII byte
      {"\x80", 1, false},  // a stray continuation byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    const auto seq = next_sequence(c.bytes);
    EXPECT_EQ(seq.length, c.length);
    EXPECT_EQ(seq.valid, c.valid);
    // The whole string is valid only if its first sequence is valid and also fills it.
    EXPECT_EQ(is_valid(c.bytes), c.valid && c.length == c.bytes.size());
  }
  EXPECT_EQ(code_point("\xf0\x9f\x8e\xae"), U'\U0001F3AE');
  EXPECT_TRUE(is_valid("plain ASCII longer than eight bytes, then \xc3\xa9"));
  EXPECT_FALSE(is_valid("plain ASCII longer than eight bytes, then \xc3"));
}

TEST(Utf8, LossyConversionReplacesEachMaximalSubpart) {
  // The literals are split before "b" because a hex escape would take it as another digit. E2 82
  // becomes one U+FFFD, FF another, and C3 A9 stays.
  EXPECT_EQ(to_utf8_lossy("a\xe2\x82"
                          "b\xff\xc3\xa9"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\xc3\xa9");
  EXPECT_EQ(to_utf8_lossy("\xf0\x9f\x8e"), "\xEF\xBF\xBD");
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_white_space(" \t20240101\r\n"), "20240101");
  EXPECT_EQ(trim_white_space("\u3000\u00a0id\u2028\u0085"), "id");
  EXPECT_EQ(trim_white_space("\u200bid"), "\u200bid");  // a zero-width space is no White_Space
  EXPECT_EQ(trim_white_space(" \n "), "");
  // An invalid byte is not white space, so trimming stops at it and keeps it.
  EXPECT_EQ(trim_white_space(" \xff "), "\xff");
}

}  // namespace
}  // namespace vessiq::utf8
