// Encoding then decoding gives the same message back, over many random messages.

#include <gtest/gtest.h>

#include <random>

#include "proto/request.hpp"
#include "proto/response.hpp"

namespace vessiq::proto {
namespace {

// Draws random messages from a single generator. The small methods make fields, and `request` and
// `response` combine them into whole messages. Each draw moves the shared state on, so adding or
// reordering one changes the messages after it.
class Gen {
 public:
  explicit Gen(std::uint64_t seed) : rng_(seed) {}

  // Favours the edges: a quarter of the values are 0 to 9, a quarter are the three largest, and
  // the rest are spread over the full range.
  std::uint64_t u64() {
    switch (pick(4)) {
      case 0:
        return pick(10);
      case 1:
        return std::numeric_limits<std::uint64_t>::max() - pick(3);
      default:
        return rng_();
    }
  }
  // Keeps the low 32 bits, so the edges survive: the largest 64-bit values become the largest
  // 32-bit ones.
  std::uint32_t u32() { return static_cast<std::uint32_t>(u64()); }
  bool boolean() { return pick(2) == 1; }
  // Gives 0 to n - 1, as the distribution includes both ends. `n` must be at least 1: with 0 the
  // upper bound would wrap round to the largest value.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  // Texts mix ASCII, escapes, control characters and multi-byte UTF-8.
  std::string text() {
    // Every piece is complete UTF-8, so any sequence of them is valid too. A broken piece would
    // make `Response::encode` return its error object and the round trip would fail.
    static constexpr std::string_view kPieces[] = {"a",
                                                   "Z",
                                                   "0",
                                                   " ",
                                                   "\"",
                                                   "\\",
                                                   "/",
                                                   "\n",
                                                   "\t",
                                                   "\x01",
                                                   "\x1f",
                                                   "\x7f",
                                                   "\xC3\xA9",
                                                   "\xE2\x82\xAC",
                                                   "\xF0\x9F\x98\x80",
                                                   "g1/"};
    std::string out;
    // The count is drawn once, before the loop: 0 to 11 pieces, so empty texts occur.
    for (std::size_t n = pick(12); n > 0; --n)
      out += kPieces[pick(std::size(kPieces))];
    return out;
  }
  std::optional<std::string> opt_text() { return boolean() ? std::optional(text()) : std::nullopt; }
  // Any byte value is allowed here, unlike in `text`, because bytes are encoded as numbers and
  // need not be UTF-8.
  Bytes bytes() {
    std::string out;
    for (std::size_t n = pick(8); n > 0; --n)
      out += static_cast<char>(pick(256));
    return Bytes(std::move(out));
  }
  db::Availability availability() {
    return boolean() ? db::Availability::Ready : db::Availability::LocalOnly;
  }
  db::Game game() {
    // Values are matched to fields by position, so a change to the field order of `db::Game` must
    // be repeated here. Within the braces they are drawn from left to right.
    return {text(), text(),    text(),    text(),         text(),     u32(),      text(), text(),
            u64(),  boolean(), boolean(), availability(), opt_text(), opt_text(), u32()};
  }
  db::GameFileDescription file() { return {text(), text(), boolean(), u64()}; }
  GameSummary summary() {
    return {text(), text(), u64(), boolean(), boolean(), opt_text(), u64(), availability()};
  }
  std::vector<GameSummary> summaries() {
    std::vector<GameSummary> out(pick(3));
    for (auto& s : out)
      s = summary();
    return out;
  }
  std::vector<std::string> texts() {
    std::vector<std::string> out(pick(3));
    for (auto& s : out)
      s = text();
    return out;
  }
  SocketAddr addr() {
    if (boolean())
      return SocketAddr::v4({u8(), u8(), u8(), u8()}, static_cast<std::uint16_t>(pick(65536)));
    std::array<std::uint8_t, 16> ip{};
    // About two bytes in three are zero, which yields the runs of zero groups that the text form
    // of an IPv6 address shortens.
    for (auto& b : ip)
      b = pick(3) == 0 ? u8() : 0;
    // The scope is 0 at least half the time, the value that the text form leaves out.
    return SocketAddr::v6(ip, static_cast<std::uint16_t>(pick(65536)), boolean() ? 0 : u32());
  }
  std::uint8_t u8() { return static_cast<std::uint8_t>(pick(256)); }
  LibrarySnapshot snapshot() { return {u64(), summaries()}; }
  LibraryDelta delta() { return {u64(), u64(), summaries(), summaries(), texts()}; }
  // `Hello` and `HelloAck` take the same five values in the same order, so one template serves
  // both.
  template <class H>
  H handshake() {
    return {text(), u32(), addr(), snapshot(), texts()};
  }

  Request request() {
    // The number must match the cases, with `default` taking the last value, 8. A new kind of
    // message needs its own case and a higher number, or it is never drawn.
    switch (pick(9)) {
      case 0:
        return Request::Ping{};
      case 1:
        return Request::ListGames{};
      case 2:
        return Request::GetGame{text()};
      case 3:
        return Request::GetGameFileData{file()};
      case 4:
        return Request::GetGameFileChunk{text(), text(), u64(), u64()};
      case 5:
        return Request::Hello{handshake<Hello>()};
      case 6:
        return Request::LibraryDelta{text(), delta()};
      case 7:
        return Request::Goodbye{text()};
      default:
        return Request::Invalid{bytes(), text()};
    }
  }

  Response response() {
    // Nine again, one for each variant of `Response`.
    switch (pick(9)) {
      case 0:
        return Response::Pong{};
      case 1: {
        std::vector<db::Game> games(pick(3));
        for (auto& g : games)
          g = game();
        return Response::ListGames{std::move(games)};
      }
      case 2: {
        std::vector<db::GameFileDescription> files(pick(3));
        for (auto& f : files)
          f = file();
        return Response::GetGame{text(), std::move(files)};
      }
      case 3:
        return Response::HelloAck{handshake<HelloAck>()};
      case 4:
        return Response::GameNotFound{text()};
      case 5:
        return Response::InvalidRequest{bytes(), text()};
      case 6:
        return Response::EncodingError{text()};
      case 7:
        return Response::DecodingError{bytes(), text()};
      default:
        return Response::InternalPeerError{text()};
    }
  }

 private:
  std::mt19937_64 rng_;
};

TEST(RoundTrip, TenThousandRandomMessages) {
  // The fixed seed makes a failure repeat on the same build; another standard library may draw
  // other values, since the distribution's algorithm is left to it.
  Gen gen(20240131);
  for (int i = 0; i < 5000; ++i) {
    const Request request = gen.request();
    const Bytes encoded = request.encode();
    // Stops at the first mismatch and prints the encoded message. Comparing whole values also
    // catches a failed `Response` encoding, whose fallback decodes to a `DecodingError`.
    ASSERT_EQ(Request::decode(encoded), request) << encoded.view();
    const Response response = gen.response();
    const Bytes encoded_response = response.encode();
    ASSERT_EQ(Response::decode(encoded_response), response) << encoded_response.view();
  }
}

}  // namespace
}  // namespace vessiq::proto
