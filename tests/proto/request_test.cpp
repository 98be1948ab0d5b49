/*
 * Fixes how requests are decoded from JSON frames, encoded again and printed. Decoding gives a
 * Request even for bad input: an Invalid one that holds the frame's bytes and the error text. The
 * tables therefore compare text forms, for good and bad frames alike. Later tests cover deep
 * nesting, sharing of the frame's buffer, logging, the document sent when encoding fails, and the
 * escaping in the text form itself.
 */
#include "proto/request.hpp"

#include <gtest/gtest.h>

#include "json/value.hpp"
#include "log/capture.hpp"

namespace vessiq::proto {
namespace {

// The unknown-variant error lists the names in this order, so adding, renaming or moving a request
// changes the expected texts. Invalid is one of the names a frame may use.
constexpr std::string_view kVariants =
    "`Ping`, `ListGames`, `GetGame`, `GetGameFileData`, `GetGameFileChunk`, `Hello`, `LibraryDelta`, "
    "`Goodbye`, "
    "`Invalid`";

// The decoded request's text form, so one column covers values and errors alike.
std::string decoded(std::string_view input) {
  return Request::decode(Bytes(std::string(input))).to_text();
}

// The expected text comes from the same to_text as the actual one, so the tables check the bytes
// and the error but not the quoting. TextFormQuoting checks that against a literal.
std::string invalid(std::string_view input, std::string_view error) {
  return Request(Request::Invalid{Bytes(std::string(input)), std::string(error)}).to_text();
}

TEST(Request, Decoding) {
  struct Case {
    std::string_view input;
    std::string expected;  // a text form
  };
  const Case cases[] = {
      {"", invalid("", "EOF while parsing a value at line 1 column 0")},
      {" \n\t ", invalid(" \n\t ", "EOF while parsing a value at line 2 column 2")},
      {R"( "Ping" )", "Ping"},
      {R"({"Ping":null})", "Ping"},
      {R"({ "ListGames" : null })", "ListGames"},
      {R"("Ping" x)", invalid(R"("Ping" x)", "trailing characters at line 1 column 8")},
      {R"("Pong")", invalid(R"("Pong")", "unknown variant `Pong`, expected one of " + std::string(kVariants) +
                                             " at line 1 column 6")},
      {R"("GetGame")", invalid(R"("GetGame")", "invalid type: unit variant, expected struct variant")},
      {R"("Hello")", invalid(R"("Hello")", "invalid type: unit variant, expected newtype variant")},
      {R"("Invalid")", invalid(R"("Invalid")", "invalid type: unit variant, expected tuple variant")},
      {R"({"GetGame":{}})", invalid(R"({"GetGame":{}})", "missing field `id` at line 1 column 13")},
      {R"({"GetGame":["g1"]})", R"(GetGame { id: "g1" })"},
      {R"({"GetGame":{"x":[1,{"y":2}],"id":"g1"}})", R"(GetGame { id: "g1" })"},
      {R"({"GetGame":{"id":"a","id":"b"}})",
       invalid(R"({"GetGame":{"id":"a","id":"b"}})", "duplicate field `id` at line 1 column 25")},
      {R"({"GetGame":[]})",
       invalid(
           R"({"GetGame":[]})",
           "invalid length 0, expected struct variant Request::GetGame with 1 element at line 1 column 13")},
      {R"({"GetGame":["a","b"]})",
       invalid(R"({"GetGame":["a","b"]})", "trailing characters at line 1 column 17")},
      {R"({"GetGame":["a",]})", invalid(R"({"GetGame":["a",]})", "trailing comma at line 1 column 17")},
      {R"({"GetGame":5})",
       invalid(R"({"GetGame":5})",
               "invalid type: integer `5`, expected struct variant Request::GetGame at line 1 "
               "column 12")},
      {R"({"Ping":null,"ListGames":null})",
       invalid(R"({"Ping":null,"ListGames":null})", "expected value at line 1 column 12")},
      {R"({})", invalid("{}", "expected value at line 1 column 2")},
      {R"({"Ping":nul})", invalid(R"({"Ping":nul})", "expected ident at line 1 column 12")},
      {R"({"Ping":1})",
       invalid(R"({"Ping":1})", "invalid type: integer `1`, expected unit at line 1 column 9")},
      {R"({"Ping" null})", invalid(R"({"Ping" null})", "expected `:` at line 1 column 9")},
      {R"({"Ping":null)", invalid(R"({"Ping":null)", "EOF while parsing an object at line 1 column 12")},
      {R"({5:null})", invalid(R"({5:null})",
                              "invalid type: integer `5`, expected variant identifier at line 1 "
                              "column 2")},
      {R"([])", invalid("[]", "expected value at line 1 column 1")},
      {R"({"Invalid":[[104,105],"boom"]})", invalid("hi", "boom")},
      {R"({"Invalid":["hi","boom"]})", invalid("hi", "boom")},
      {R"({"Invalid":[[256],"x"]})",
       invalid(R"({"Invalid":[[256],"x"]})",
               "invalid value: integer `256`, expected u8 at line 1 column 16")},
      {R"({"Invalid":[5,"x"]})",
       invalid(R"({"Invalid":[5,"x"]})",
               "invalid type: integer `5`, expected byte array at line 1 column 13")},
      {R"({"Invalid":[[]]})",
       invalid(
           R"({"Invalid":[[]]})",
           "invalid length 1, expected tuple variant Request::Invalid with 2 elements at line 1 column 15")},
      {R"({"Invalid":{}})",
       invalid(R"({"Invalid":{}})",
               "invalid type: map, expected tuple variant Request::Invalid at line 1 column 11")},
      {R"({"GetGameFileChunk":{"game_id":"g","relative_path":"g/a","offset":-1,"length":0}})",
       invalid(R"({"GetGameFileChunk":{"game_id":"g","relative_path":"g/a","offset":-1,"length":0}})",
               "invalid value: integer `-1`, expected u64 at line 1 column 68")},
      {R"({"GetGameFileChunk":{"game_id":"g","relative_path":"g/a","offset":1.0,"length":0}})",
       invalid(R"({"GetGameFileChunk":{"game_id":"g","relative_path":"g/a","offset":1.0,"length":0}})",
               "invalid type: floating point `1.0`, expected u64 at line 1 column 69")},
      {R"({"GetGameFileChunk":["g","g/a",18446744073709551615,0]})",
       R"(GetGameFileChunk { game_id: "g", relative_path: "g/a", offset: 18446744073709551615, length: 0 })"},
      {R"({"Goodbye":{"peer_id":"p\n"}})", R"(Goodbye { peer_id: "p\n" })"},
      {R"({"GetGameFileData":{"game_id":"g","relative_path":"g\\v","is_dir":false,"size":3}})",
       R"(GetGameFileData(g: [F] path:g\v size:3))"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decoded(c.input), c.expected) << c.input;
}

TEST(Request, DeepValuesUnderUnknownKeys) {
  // Records nest only a few levels, so deep input fails on its type; skipped values may nest without limit.
  const std::string removed = R"({"LibraryDelta":{"peer_id":"p","delta":{"from_rev":0,"to_rev":0,"added":[],)"
                              R"("updated":[],"removed":[[]]}}})";
  // The inner list stands where the id of a removed game belongs, so its type is refused at once,
  // at column 99, whatever it holds.
  EXPECT_EQ(Request::decode(Bytes(removed)).get<Request::Invalid>().error,
            "invalid type: sequence, expected a string at line 1 column 99");
  // The unknown key comes before the id, so all 10000 levels must be skipped before the id is
  // reached. A skip that called itself for each level could run out of stack here.
  const std::string deep =
      R"({"GetGame":{"x":)" + std::string(10000, '[') + std::string(10000, ']') + R"(,"id":"g1"}})";
  EXPECT_EQ(decoded(deep), R"(GetGame { id: "g1" })");
  const std::string unclosed = R"({"GetGame":{"x":)" + std::string(10000, '{');
  // The value of x opens at column 17. The next brace, at column 18, stands where a key must be,
  // so the error comes there and not at the end of the input.
  EXPECT_EQ(Request::decode(Bytes(unclosed)).get<Request::Invalid>().error,
            "key must be a string at line 1 column 18");
}

TEST(Request, DecodeKeepsTheFrameAndLogs) {
  // The capture has to exist before decode runs, or the error line would be missed.
  log::ScopedCapture capture;
  const Bytes frame(std::string(R"("Ping" x)"));
  const auto request = Request::decode(frame);
  ASSERT_TRUE(request.is<Request::Invalid>());
  // The invalid request refers to the buffer of the frame itself; equal bytes in a copy would not
  // pass.
  EXPECT_TRUE(request.get<Request::Invalid>().bytes.shares_with(frame));
  EXPECT_TRUE(
      capture->contains(log::Level::Error, "vessiq_proto",
                        R"(Request decoding error e=Error("trailing characters", line: 1, column: 8))"));
}

TEST(Request, Encoding) {
  struct Case {
    Request request;
    std::string_view json;
  };
  const Case cases[] = {
      {Request::Ping{}, R"("Ping")"},
      {Request::ListGames{}, R"("ListGames")"},
      {Request::GetGame{"g1"}, R"({"GetGame":{"id":"g1"}})"},
      {Request::GetGameFileChunk{"g1", "g1/data.bin", 256, 5},
       R"({"GetGameFileChunk":{"game_id":"g1","relative_path":"g1/data.bin","offset":256,"length":5}})"},
      {Request::Goodbye{"p"}, R"({"Goodbye":{"peer_id":"p"}})"},
      {Request::Invalid{Bytes(std::string("hi")), "expected value at line 1 column 1"},
       R"({"Invalid":[[104,105],"expected value at line 1 column 1"]})"},
      {Request::Invalid{}, R"({"Invalid":[[],""]})"},
      {Request::GetGame{"a\nb\"c/\x01"}, R"({"GetGame":{"id":"a\nb\"c/\u0001"}})"},
      {Request::GetGameFileData{{"g", "g/a", true, 0}},
       R"({"GetGameFileData":{"game_id":"g","relative_path":"g/a","is_dir":true,"size":0}})"},
      {Request::LibraryDelta{"p", {1, 2, {}, {}, {"x"}}},
       R"({"LibraryDelta":{"peer_id":"p","delta":{"from_rev":1,"to_rev":2,"added":[],"updated":[],"removed":["x"]}}})"},
  };
  for (const auto& c : cases) {
    const Bytes encoded = c.request.encode();
    EXPECT_EQ(encoded.view(), c.json);
    // Each encoded request must decode to an equal one. That includes Invalid, which comes back
    // with its own bytes and error, not as a new failure about the frame.
    EXPECT_EQ(Request::decode(encoded), c.request) << c.json;
  }
}

TEST(Request, EncodingFallbackIsValidJson) {
  log::ScopedCapture capture;
  // JSON text must be UTF-8 and the byte ff cannot occur in it. encode() has no error result, so
  // it logs the failure and returns a document that describes it.
  const auto encoded = Request(Request::GetGame{"bad\xff"}).encode();
  EXPECT_EQ(encoded.view(), R"({"error": "encoding error: string is not valid UTF-8"})");
  EXPECT_TRUE(capture->contains_text("Request encoding error e=Error("));
  // The message is escaped, so the document stays well-formed whatever it says.
  const std::string doc = encoding_error_document("quote \" and\nline");
  EXPECT_EQ(doc, R"({"error": "encoding error: quote \" and\nline"})");
  // Parsing the document undoes the escapes and must give the message back unchanged, quote and
  // line break included.
  const auto parsed = json::parse(doc);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->find("error")->as_string(), "encoding error: quote \" and\nline");
  // A peer that gets this document as a request finds the key error, which names no variant, and
  // refuses it at the key's closing quote, column 8. It cannot be mistaken for a real request.
  EXPECT_EQ(Request::decode(Bytes(doc)).get<Request::Invalid>().error,
            "unknown variant `error`, expected one of " + std::string(kVariants) + " at line 1 column 8");
}

TEST(Request, TextFormQuoting) {
  EXPECT_EQ(invalid(std::string("a\"\\\n\r\t\0\x7f\xff", 9), "t\x01\xC2\xA0"),
            R"(Invalid(b"a\"\\\n\r\t\0\x7f\xff", "t\u{1}\u{a0}"))");
}

}  // namespace
}  // namespace vessiq::proto
