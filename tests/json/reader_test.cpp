#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "json/value.hpp"

namespace vessiq::json {
namespace {

// A record with two required fields and one optional one, the way record decoders use the reader.
struct Pair {
  std::string id;
  std::uint64_t size = 0;
  std::optional<std::string> note;
  bool operator==(const Pair&) const = default;
};

constexpr std::array<std::string_view, 3> kPairFields{"id", "size", "note"};
constexpr StructInfo kPair{"struct Pair", "struct Pair with 3 elements", kPairFields, 0b100};

Pair read_pair(Reader& r) {
  Pair p;
  r.read_struct(kPair, [&](Reader& r, std::size_t field) {
    switch (field) {
      case 0:
        p.id = r.read_string();
        break;
      case 1:
        p.size = r.read_u64();
        break;
      default:
        p.note = r.read_optional_string();
    }
  });
  return p;
}

std::string pair_error(std::string_view input) {
  auto result = decode(input, read_pair);
  return result ? "ok" : result.error().text();
}

TEST(JsonReader, RecordErrorsAndPositions) {
  struct Case {
    std::string_view input;
    std::string_view text;
  };
  const Case cases[] = {
      {R"({"id":"a","size":1})", "ok"},
      {R"(["a",1,null])", "ok"},
      {R"({"id":"a","size":1,"x":[1,{"y":[true,false,null,-1.5e3,"\u0041"]}]})", "ok"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {R"({"id":"a"})", "missing field `size` at line 1 column 10"},
      {R"({"size":1})", "missing field `id` at line 1 column 10"},
      {R"({"id":"a","id":"b","size":1})", "duplicate field `id` at line 1 column 14"},
      {R"(["a"])", "invalid length 1, expected struct Pair with 3 elements at line 1 column 5"},
      {R"(["a",1,null,2])", "trailing characters at line 1 column 13"},
      {R"(["a",1,null,])", "trailing comma at line 1 column 13"},
      {R"(5)", "invalid type: integer `5`, expected struct Pair at line 1 column 1"},
      {R"("x\ny")", "invalid type: string \"x\\ny\", expected struct Pair at line 1 column 6"},
      {R"({"id":5,"size":1})", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"({"id":null,"size":1})", "invalid type: null, expected a string at line 1 column 10"},
      {R"({"id":"a","size":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 19"},
      {R"({"id":"a","size":1.0})", "invalid type: floating point `1.0`, expected u64 at line 1 column 20"},
      {R"({"id":"a","size":18446744073709551615})", "ok"},
      {R"({"id":"a","size":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 37"},
      {R"({"id":"a","size":1e400})", "number out of range at line 1 column 22"},
      {R"({"id":"a","size":01})", "invalid number at line 1 column 19"},
      {R"({"id":"a","size":[]})", "invalid type: sequence, expected u64 at line 1 column 17"},
      {R"({"id":"a","size":1,"note":nul})", "expected ident at line 1 column 30"},
      {R"({"id":"a" "size":1})", "expected `,` or `}` at line 1 column 11"},
      {R"({"id" "a"})", "expected `:` at line 1 column 7"},
      {R"({"id":"a",})", "trailing comma at line 1 column 11"},
      {R"({5:1})", "key must be a string at line 1 column 2"},
      {R"({"id":"a)", "EOF while parsing a string at line 1 column 8"},
      {R"({"id":"a\q"})", "invalid escape at line 1 column 10"},
      {R"({"id":"\ud800"})", "unexpected end of hex escape at line 1 column 14"},
      {R"({"id":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 13"},
      {"{\"id\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
      {"{\"id\":\"\xff\"}", "invalid unicode code point at line 1 column 9"},
      {R"({"id":"a","size":1)", "EOF while parsing an object at line 1 column 18"},
      {R"(["a",1)", "EOF while parsing a list at line 1 column 6"},
      {R"({"id":"a","size":1} x)", "trailing characters at line 1 column 21"},
      {R"({"x":[1,2,{"a":}],"id":"a","size":1})", "expected value at line 1 column 16"},
      {R"({"x":[1 2],"id":"a","size":1})", "expected `,` or `]` at line 1 column 9"},
      {R"({"x":tru,"id":"a","size":1})", "expected ident at line 1 column 9"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pair_error(c.input), c.text) << c.input;
}

TEST(JsonReader, RecordValues) {
  EXPECT_EQ(decode(R"( {"note":"n","size":7,"zzz":{},"id":"\u00e9\ud83d\ude00"} )", read_pair).value(),
            (Pair{"\xC3\xA9\xF0\x9F\x98\x80", 7, "n"}));
  EXPECT_EQ(decode(R"(["a",2,null])", read_pair).value(), (Pair{"a", 2, std::nullopt}));
}

TEST(JsonReader, NumberLimits) {
  struct Case {
    std::string_view input;
    std::string_view text;
  };
  const Case cases[] = {
      {"255", "ok"},
      {"256", "invalid value: integer `256`, expected u8 at line 1 column 3"},
      {"-0", "invalid type: floating point `-0.0`, expected u8 at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"\"1\"", "invalid type: string \"1\", expected u8 at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto result = decode(c.input, [](Reader& r) { return r.read_u8(); });
    EXPECT_EQ(result ? "ok" : result.error().text(), c.text) << c.input;
  }
  EXPECT_EQ(decode("4294967295", [](Reader& r) { return r.read_u32(); }).value(), 4294967295u);
  EXPECT_EQ(decode("4294967296", [](Reader& r) { return r.read_u32(); }).error().message,
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(decode("1e-400", [](Reader& r) { return r.read_f64(); }).value(), 0.0);
}

TEST(JsonReader, DepthLimitCountsDecodedLevelsOnly) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(nested(127)).has_value());
  EXPECT_EQ(parse(nested(128)).error().text(), "recursion limit exceeded at line 1 column 128");
  // Under an unknown key nothing counts, however deep.
  const std::string deep = R"({"x":)" + nested(10000) + R"(,"id":"a","size":1})";
  EXPECT_TRUE(decode(deep, read_pair).has_value());
  const std::string deep_objects = R"({"x":)" + std::string(10000, '{') + "}";
  EXPECT_EQ(decode(deep_objects, read_pair).error().message, "key must be a string");
}

TEST(JsonReader, BytesFromArrayOrString) {
  const auto bytes = [](std::string_view input) {
    auto r = decode(input, [](Reader& r) { return r.read_bytes(); });
    return r ? *r : "error: " + r.error().text();
  };
  EXPECT_EQ(bytes("[104,105]"), "hi");
  EXPECT_EQ(bytes(R"("h\u0069")"), "hi");
  EXPECT_EQ(bytes(R"("\ud800")"), "\xED\xA0\x80");  // raw bytes keep a lone surrogate
  EXPECT_EQ(bytes("[256]"), "error: invalid value: integer `256`, expected u8 at line 1 column 4");
  EXPECT_EQ(bytes("[\"a\"]"), "error: invalid type: string \"a\", expected u8 at line 1 column 4");
  EXPECT_EQ(bytes("{}"), "error: invalid type: map, expected byte array at line 1 column 0");
}

TEST(JsonReader, ErrorForms) {
  const ParseError e{"trailing characters", 1, 8};
  EXPECT_EQ(e.text(), "trailing characters at line 1 column 8");
  EXPECT_EQ(e.diagnostic(), R"(Error("trailing characters", line: 1, column: 8))");
  const ParseError bare{"invalid type: unit variant, expected struct variant"};
  EXPECT_EQ(bare.text(), bare.message);
  EXPECT_EQ(bare.diagnostic(),
            R"(Error("invalid type: unit variant, expected struct variant", line: 0, column: 0))");
}

}  // namespace
}  // namespace vessiq::json
