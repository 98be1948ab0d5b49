#include "json/debug_format.hpp"

#include <gtest/gtest.h>

namespace vessiq::json {
namespace {

using namespace std::string_literals;

TEST(DebugFormat, BoundedQuotesKeepAPrefixAndTheLength) {
  enum class Form { Str, Bytes, Text };
  struct Case {
    Form form;
    std::string input;
    std::size_t limit;
    std::string expected;
  };
  const Case cases[] = {
      {Form::Str, "abc", 3, R"("abc")"},
      {Form::Str, "a\"b\n", 4, R"("a\"b\n")"},
      {Form::Str, "abcdef", 3, "\"abc\"\u2026 (6 bytes)"},
      {Form::Str, "a\xC3\xA9", 2, "\"a\"\u2026 (3 bytes)"},         // never half of "é"
      {Form::Str, "\xF0\x9F\x98\x80x", 3, "\"\"\u2026 (5 bytes)"},  // nor of a 4-byte character
      {Form::Str, "\x80\x80\x80\x80\x80", 2,
       "\"\\u{fffd}\\u{fffd}\"\u2026 (5 bytes)"},  // not UTF-8: cut anyway
      {Form::Str, "", 0, R"("")"},
      {Form::Bytes, "hi", 2, R"(b"hi")"},
      {Form::Bytes, "\x00\xff\xC3\xA9z"s, 3, "b\"\\0\\xff\\xc3\"\u2026 (5 bytes)"},
      {Form::Bytes, std::string(8 << 20, 'x'), 4, "b\"xxxx\"\u2026 (8388608 bytes)"},
      {Form::Text, "abc", 3, "abc"},
      {Form::Text, "abcdef", 3, "abc\u2026 (6 bytes)"},
      {Form::Text, "a\xC3\xA9", 2, "a\u2026 (3 bytes)"},
      {Form::Text, "G/\x1b[2J\n\0x\r\t\u202Ey"s, 64, "G/\\u{1b}[2J\\n\\0x\\r\\t\\u{202e}y"},
      {Form::Text, R"(G\data "q".ovk)", 64, R"(G\data "q".ovk)"},
      {Form::Text, "a\xFF\xC3\xA9", 64, "a\uFFFD\xC3\xA9"},
      {Form::Text, "\n\n\nabc"s, 3, "\\n\\n\\n\u2026 (6 bytes)"},
  };
  for (const auto& c : cases) {
    std::string out;
    if (c.form == Form::Str) {
      append_debug_str(out, c.input, c.limit);
    } else if (c.form == Form::Bytes) {
      append_debug_bytes(out, c.input, c.limit);
    } else {
      out = bounded_text(c.input, c.limit);
    }
    EXPECT_EQ(out, c.expected) << c.input.substr(0, 16) << " limit " << c.limit;
  }
}

TEST(DebugFormat, WithinTheLimitAQuoteIsTheUnboundedOne) {
  const std::string input = "\"Pong\" x\t\xC3\xA9\x01";
  std::string bounded;
  append_debug_str(bounded, input, input.size());
  EXPECT_EQ(bounded, debug_str(input));
  std::string bytes;
  std::string unbounded;
  append_debug_bytes(bytes, input, kQuoteLimit);
  append_debug_bytes(unbounded, input);
  EXPECT_EQ(bytes, unbounded);
}

}  // namespace
}  // namespace vessiq::json
