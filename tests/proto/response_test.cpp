/*
 * Pins the JSON form of `Response` in both directions, down to the wording and column of the parse
 * errors. A failed decode is not thrown: it comes back as a `DecodingError` holding the input
 * bytes and the message, so good and bad input can share one table of text forms. Encoding is
 * compared byte for byte and then decoded again. The checks that read the log create their capture
 * before the call that writes to it.
 */
#include "proto/response.hpp"

#include <gtest/gtest.h>

#include "json/debug_format.hpp"
#include "log/capture.hpp"

namespace vessiq::proto {
namespace {

// Both unknown-variant cases compare this list verbatim, so the names, their order and the
// backquotes must match what the decoder prints; a new variant has to be added here too.
constexpr std::string_view kVariants =
    "`Pong`, `ListGames`, `GetGame`, `HelloAck`, `GameNotFound`, `InvalidRequest`, `EncodingError`, "
    "`DecodingError`, `InternalPeerError`";

std::string decoded(std::string_view input) {
  return Response::decode(Bytes(std::string(input))).to_text();
}

// Builds the expected text through the same `to_text` as the result, so a row states only its
// input and message. The layout itself is pinned by the rows with a literal form, such as
// `DecodingError(b"", "x")`.
std::string decoding_error(std::string_view input, std::string_view error) {
  return Response(Response::DecodingError{Bytes(std::string(input)), std::string(error)}).to_text();
}

TEST(Response, Decoding) {
  struct Case {
    std::string_view input;
    std::string expected;  // a text form
  };
  // Columns count bytes from 1. In `"Pong" x` the string takes 1 to 6 and the space 7, so the
  // trailing `x` is at 8. In `{"ListGames":{}}` the colon is byte 13 and the error names it, not
  // the brace after it; a missing field or a short array is reported at the closing bracket, as at
  // 22 in the `GetGame` row. Errors about a bare variant name carry no position at all.
  const Case cases[] = {
      {R"("Pong")", "Pong"},
      {" {\"Pong\":null}\r\n", "Pong"},
      {"", decoding_error("", "EOF while parsing a value at line 1 column 0")},
      {R"("Pong" x)", decoding_error(R"("Pong" x)", "trailing characters at line 1 column 8")},
      {R"("ListGames")",
       decoding_error(R"("ListGames")", "invalid type: unit variant, expected newtype variant")},
      {R"("GetGame")", decoding_error(R"("GetGame")", "invalid type: unit variant, expected struct variant")},
      {R"("DecodingError")",
       decoding_error(R"("DecodingError")", "invalid type: unit variant, expected tuple variant")},
      {R"("Ping")", decoding_error(R"("Ping")", "unknown variant `Ping`, expected one of " +
                                                    std::string(kVariants) + " at line 1 column 6")},
      {R"({"ListGames":[]})", "ListGames([])"},
      {R"({"ListGames":{}})",
       decoding_error(R"({"ListGames":{}})", "invalid type: map, expected a sequence at line 1 column 13")},
      {R"({"GetGame":{"id":"g1"}})",
       decoding_error(R"({"GetGame":{"id":"g1"}})", "missing field `file_descriptions` at line 1 column 22")},
      {R"({"GetGame":["g1",[]]})", R"(GetGame { id: "g1", file_descriptions: [] })"},
      {R"({"GetGame":["g1",{}]})",
       decoding_error(R"({"GetGame":["g1",{}]})",
                      "invalid type: map, expected a sequence at line 1 column 17")},
      {R"({"GetGame":[]})", decoding_error(R"({"GetGame":[]})",
                                           "invalid length 0, expected struct variant Response::GetGame with "
                                           "2 elements at line 1 column 13")},
      {R"({"GameNotFound":"g1"})", R"(GameNotFound("g1"))"},
      {R"({"GameNotFound":5})",
       decoding_error(R"({"GameNotFound":5})",
                      "invalid type: integer `5`, expected a string at line 1 column 17")},
      {R"({"DecodingError":[[],"x"]})", R"(DecodingError(b"", "x"))"},
      {R"({"InvalidRequest":[[104,105],"e"]})", R"(InvalidRequest(b"hi", "e"))"},
      {R"({"InvalidRequest":[[1]]})",
       decoding_error(
           R"({"InvalidRequest":[[1]]})",
           "invalid length 1, expected tuple variant Response::InvalidRequest with 2 elements at line 1 "
           "column 23")},
      {R"({"EncodingError":"e"})", R"(EncodingError("e"))"},
      {R"({"InternalPeerError":"e"})", R"(InternalPeerError("e"))"},
      {R"({"error": "encoding error: x"})",
       decoding_error(
           R"({"error": "encoding error: x"})",
           "unknown variant `error`, expected one of " + std::string(kVariants) + " at line 1 column 8")},
      {R"({"ListGames":[{"id":"g","name":"N","description":"","release_year":"","publisher":"","max_players":1,)"
       R"("version":"","genre":"","size":2097152,"peer_count":0}]})",
       "ListGames([g: N  (2 MB)])"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decoded(c.input), c.expected) << c.input;
}

TEST(Response, DecodeKeepsTheBytesAndLogs) {
  // Has to exist before the decode below, which logs as it fails.
  log::ScopedCapture capture;
  const Bytes bytes(std::string(R"("ListGames")"));
  const auto response = Response::decode(bytes);
  // Stops here on another variant, since the lines below read the `DecodingError` directly.
  ASSERT_TRUE(response.is<Response::DecodingError>());
  // Nine letters and the two quotes: the raw input is kept, not the parsed name.
  EXPECT_EQ(response.get<Response::DecodingError>().bytes.size(), 11u);
  // The error refers to the caller's buffer instead of a copy of it, so keeping a large bad
  // message costs no second allocation of its bytes.
  EXPECT_TRUE(response.get<Response::DecodingError>().bytes.shares_with(bytes));
  EXPECT_TRUE(capture->contains(
      log::Level::Error, "vessiq_proto",
      R"(Response decoding error e=Error("invalid type: unit variant, expected newtype variant", line: 0, column: 0))"));
}

TEST(Response, TextFormCutsAFloodButNotItsLength) {
  log::ScopedCapture capture;
  const auto text = decoded(std::string(8 << 20, 'x'));
  // The cut falls after `kQuoteLimit` bytes; the quote is closed before the ellipsis, and the
  // count gives the full input, 8 << 20 = 8388608. The message after it stays whole.
  EXPECT_EQ(text, "DecodingError(b\"" + std::string(json::kQuoteLimit, 'x') +
                      "\"\u2026 (8388608 bytes), \"expected value at line 1 column 1\")");
  // The same limit holds for a plain string field, not just for bytes.
  const auto not_found = Response(Response::GameNotFound{std::string(1 << 20, 'g')}).to_text();
  EXPECT_EQ(not_found, "GameNotFound(\"" + std::string(json::kQuoteLimit, 'g') + "\"\u2026 (1048576 bytes))");
}

TEST(Response, Encoding) {
  struct Case {
    Response response;
    std::string_view json;
  };
  // Bytes travel as an array of numbers ("hi" is `[104,105]`), and a variant with two unnamed
  // values as an array of both, even when they are empty. `HelloAck` has no row here; the random
  // round trip covers it.
  const Case cases[] = {
      {Response::Pong{}, R"("Pong")"},
      {Response::ListGames{}, R"({"ListGames":[]})"},
      {Response::GetGame{"g1", {{"g1", "g1/a", false, 3}}},
       R"({"GetGame":{"id":"g1","file_descriptions":[{"game_id":"g1","relative_path":"g1/a","is_dir":false,"size":3}]}})"},
      {Response::GameNotFound{"g1"}, R"({"GameNotFound":"g1"})"},
      {Response::InvalidRequest{Bytes(std::string("hi")), "expected value at line 1 column 1"},
       R"({"InvalidRequest":[[104,105],"expected value at line 1 column 1"]})"},
      {Response::EncodingError{"e"}, R"({"EncodingError":"e"})"},
      {Response::DecodingError{}, R"({"DecodingError":[[],""]})"},
      {Response::InternalPeerError{"e"}, R"({"InternalPeerError":"e"})"},
  };
  for (const auto& c : cases) {
    const Bytes encoded = c.response.encode();
    EXPECT_EQ(encoded.view(), c.json);
    EXPECT_EQ(Response::decode(encoded), c.response) << c.json;
  }
}

TEST(Response, EncodingFallback) {
  log::ScopedCapture capture;
  // The byte 0xC0 never occurs in valid UTF-8, so this id has no JSON string form and `encode`
  // returns a fixed error object instead.
  const auto encoded = Response(Response::GameNotFound{"\xc0"}).encode();
  EXPECT_EQ(encoded.view(), R"({"error": "encoding error: string is not valid UTF-8"})");
  EXPECT_TRUE(capture->contains_text("Response encoding error e=Error("));
  // The fallback is no `Response` of its own: its key `error` names no variant, so a peer that
  // receives it sees a decoding error.
  EXPECT_TRUE(Response::decode(encoded).is<Response::DecodingError>());
}

}  // namespace
}  // namespace vessiq::proto
