/*
 * Checks the cleaning of a tool's console output and the JSON form of the unpack log. The first
 * test compares raw text with its cleaned form; the others write entries with unpack_logs_to_json,
 * read them back with unpack_logs_from_json, and fix which departures from the format the reader
 * accepts.
 */
#include "desktop/unpack_log_entry.hpp"

#include <gtest/gtest.h>

namespace vessiq::desktop {
namespace {

TEST(ToolOutput, NormalisesProgressAndControlCharacters) {
  // A carriage return before a newline is part of the line end, while a lone one discards the line
  // so far: "50%\r100%\r\n" becomes "100%\n". A backspace removes one whole character but stops at
  // the line start. Other control characters go, except tab and newline; of "\x1b[0m" only the
  // escape byte is dropped, so "[0m" stays.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"50%\r100%\r\n", "100%\n"},
      {"ab\bc", "ac"},
      {"\bx", "x"},
      {"line\n\bnext", "line\nnext"},
      {"ä\b", ""},  // a backspace removes the whole character
      {"x\u00e4\u20ac\bY", "x\u00e4Y"},
      {"gone\r", ""},
      {"kept\nlost\r", "kept\n"},
      {"\x1b[0m", "[0m"},
      {"a\tb\x0b\x0c\x7f\xc2\x80"
       "c",
       "a\tbc"},
      {"one\r\ntwo\r\n", "one\ntwo\n"},
      {"\r\r\n", "\n"},
      {"no newline", "no newline"},
      {"", ""},
  };
  for (const auto& [input, output] : cases) {
    EXPECT_EQ(normalize_tool_output(input), output) << input;
    // Text that is already clean must pass unchanged, so cleaning it twice does no harm.
    EXPECT_EQ(normalize_tool_output(normalize_tool_output(input)), output) << "idempotent: " << input;
  }
}

// Success follows from the code: only 0 counts, and a missing code compares unequal to 0, so it
// gives false.
UnpackLogEntry entry(std::string archive, std::optional<std::int32_t> code) {
  return UnpackLogEntry{std::move(archive), "/games/x/.local.installing", code, "Extracting a\n", "", 10, 20,
                        code == 0};
}

TEST(UnpackLogFile, LayoutIsTwoSpacePrettyInFieldOrder) {
  auto text = unpack_logs_to_json({entry("/games/x/a.ovk", 0), entry("\"q\"\\", std::nullopt)});
  ASSERT_TRUE(text);
  // The exact text matters here: field order, two-space indent, no final newline, and a missing
  // status written as null instead of being left out.
  EXPECT_EQ(*text,
            "[\n"
            "  {\n"
            "    \"archive\": \"/games/x/a.ovk\",\n"
            "    \"destination\": \"/games/x/.local.installing\",\n"
            "    \"status_code\": 0,\n"
            "    \"stdout\": \"Extracting a\\n\",\n"
            "    \"stderr\": \"\",\n"
            "    \"started_at_ms\": 10,\n"
            "    \"finished_at_ms\": 20,\n"
            "    \"success\": true\n"
            "  },\n"
            "  {\n"
            "    \"archive\": \"\\\"q\\\"\\\\\",\n"
            "    \"destination\": \"/games/x/.local.installing\",\n"
            "    \"status_code\": null,\n"
            "    \"stdout\": \"Extracting a\\n\",\n"
            "    \"stderr\": \"\",\n"
            "    \"started_at_ms\": 10,\n"
            "    \"finished_at_ms\": 20,\n"
            "    \"success\": false\n"
            "  }\n"
            "]");
  EXPECT_EQ(*unpack_logs_to_json({}), "[]");
  auto back = unpack_logs_from_json(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (std::vector{entry("/games/x/a.ovk", 0), entry("\"q\"\\", std::nullopt)}));
  // A negative status must keep its sign.
  EXPECT_NE(unpack_logs_to_json({entry("neg", -1)})->find("\"status_code\": -1,"), std::string::npos);
}

TEST(UnpackLogFile, ReaderRules) {
  const std::string full =
      R"({"archive":"a","destination":"d","status_code":3,"stdout":"","stderr":"e","started_at_ms":1,)"
      R"("finished_at_ms":2,"success":false})";
  struct Case {
    std::string text;
    bool ok;
    std::optional<std::int32_t> code;
  };
  // Only the status may be absent or null, and both read as no code; an unknown field is ignored.
  // A missing or repeated "archive", a status in quotes, an empty text, an object in place of the
  // list and text after the list are refused. 2147483648 is one more than a 32-bit signed integer
  // can hold, so it is refused and not wrapped.
  const Case cases[] = {
      {"[" + full + "]", true, 3},
      {R"([{"archive":"a","destination":"d","stdout":"","stderr":"e","started_at_ms":1,"finished_at_ms":2,"success":false}])",
       true, std::nullopt},
      {R"([{"archive":"a","destination":"d","status_code":null,"stdout":"","stderr":"e","started_at_ms":1,"finished_at_ms":2,"success":false,"extra":[1]}])",
       true, std::nullopt},
      {R"([{"destination":"d","stdout":"","stderr":"e","started_at_ms":1,"finished_at_ms":2,"success":false}])",
       false,
       {}},
      {R"([{"archive":"a","archive":"b","destination":"d","stdout":"","stderr":"e","started_at_ms":1,"finished_at_ms":2,"success":false}])",
       false,
       {}},
      {R"([{"archive":"a","destination":"d","status_code":"3","stdout":"","stderr":"e","started_at_ms":1,"finished_at_ms":2,"success":false}])",
       false,
       {}},
      {R"([{"archive":"a","destination":"d","status_code":2147483648,"stdout":"","stderr":"e","started_at_ms":1,"finished_at_ms":2,"success":false}])",
       false,
       {}},
      {"", false, {}},
      {"{}", false, {}},
      {"[" + full + "] x", false, {}},
  };
  for (const auto& c : cases) {
    auto read = unpack_logs_from_json(c.text);
    ASSERT_EQ(read.has_value(), c.ok) << c.text;
    // A refused text has no entries to look at, so the code is compared only after a successful
    // read.
    if (c.ok) {
      EXPECT_EQ(read->at(0).status_code, c.code) << c.text;
    }
  }
}

}  // namespace
}  // namespace vessiq::desktop
