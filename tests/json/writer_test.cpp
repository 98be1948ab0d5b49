/*
 * Pins the exact text that the JSON writer and the debug formatter produce. The writer tests
 * either drive a Writer over a string the test owns or turn whole values into text with to_string
 * and to_string_pretty. They compare the complete output, so a change in escaping, spacing or
 * number form shows up here.
 */
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "json/debug_format.hpp"
#include "json/value.hpp"

namespace vessiq::json {
namespace {

using namespace std::string_literals;

TEST(JsonWriter, StringEscapes) {
  std::string out;
  Writer w(out);
  w.string("a\"b\\c/\b\f\n\r\t\x01\x1f\x7f\xC3\xA9");
  // DEL and the two bytes of é pass through unescaped. They stand in an ordinary literal after the
  // raw one, because a raw literal would take \x7f as four characters.
  EXPECT_EQ(out, R"("a\"b\\c/\b\f\n\r\t\u0001\u001f)"
                 "\x7f\xC3\xA9\"");
  EXPECT_TRUE(w.ok());
}

TEST(JsonWriter, InvalidUtf8IsReported) {
  std::string out;
  Writer w(out);
  w.string("a\xff");
  EXPECT_FALSE(w.ok());
  // The bad byte becomes U+FFFD (EF BF BD), so the output still parses; ok() is what tells the
  // caller that something was replaced.
  EXPECT_EQ(out, "\"a\xEF\xBF\xBD\"");
  EXPECT_TRUE(parse(out).has_value());
}

TEST(JsonWriter, CompactAndPrettyLayouts) {
  const auto doc =
      parse(R"({"revision":3,"games":[{"id":"g","ok":true,"v":null}],"e":[],"o":{},"n":[[]],"f":-1.5})")
          .value();
  EXPECT_EQ(to_string(doc),
            R"({"revision":3,"games":[{"id":"g","ok":true,"v":null}],"e":[],"o":{},"n":[[]],"f":-1.5})");
  EXPECT_EQ(to_string_pretty(doc),
            "{\n"
            "  \"revision\": 3,\n"
            "  \"games\": [\n"
            "    {\n"
            "      \"id\": \"g\",\n"
            "      \"ok\": true,\n"
            "      \"v\": null\n"
            "    }\n"
            "  ],\n"
            "  \"e\": [],\n"
            "  \"o\": {},\n"
            "  \"n\": [\n"
            "    []\n"
            "  ],\n"
            "  \"f\": -1.5\n"
            "}");
  EXPECT_EQ(to_string_pretty(Value(Value::Array{})), "[]");
  EXPECT_EQ(to_string_pretty(Value("x")), "\"x\"");
}

TEST(JsonWriter, Numbers) {
  struct Case {
    Value value;
    std::string_view text;
  };
  // 1e15 is written out with ".0" and 1e16 takes an exponent, so the switch lies between them.
  // 18446744073709551616.0 is one above the largest uint64 and exists here as a double.
  const Case cases[] = {
      {Value(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Value(-9223372036854775807LL - 1), "-9223372036854775808"},
      {Value(0), "0"},
      {Value(1.0), "1.0"},
      {Value(0.1), "0.1"},
      {Value(1e20), "1e20"},
      {Value(1e16), "1e16"},
      {Value(1e15), "1000000000000000.0"},
      {Value(1.5e-7), "1.5e-7"},
      {Value(0.0001), "0.0001"},
      {Value(123.456), "123.456"},
      {Value(18446744073709551616.0), "1.8446744073709552e19"},
      {Value(std::numeric_limits<double>::infinity()), "null"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(to_string(c.value), c.text);
}

TEST(JsonWriter, DebugForms) {
  // The s suffix keeps the text after the embedded NUL; a plain literal would end there when read
  // as a C string.
  EXPECT_EQ(debug_str("a\"\\\t\r\n\0b\x7f\xC2\xA0\xC3\xA9"s), R"("a\"\\\t\r\n\0b\u{7f}\u{a0}é")");
  std::string bytes;
  append_debug_bytes(bytes, "hi\n\"\\\x00\x7f\xff"s);
  EXPECT_EQ(bytes, R"(b"hi\n\"\\\0\x7f\xff")");
}

}  // namespace
}  // namespace vessiq::json
