#pragma once

// `Request`: the message a peer sends, one JSON document per frame. A variant without content is the bare
// string of its name ("Ping"); every other variant is an object with one member named after the variant.
// Neither direction fails towards the caller: encoding falls back to a fixed error document, and a frame that
// does not decode becomes `Request::Invalid` with the frame's own bytes and the error text.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "db/game.hpp"
#include "proto/records.hpp"
#include "util/bytes.hpp"

namespace vessiq::proto {

struct Request {
  struct Ping {
    bool operator==(const Ping&) const = default;
  };
  struct ListGames {
    bool operator==(const ListGames&) const = default;
  };
  struct GetGame {
    std::string id;
    bool operator==(const GetGame&) const = default;
  };
  struct GetGameFileData {
    db::GameFileDescription file;
    bool operator==(const GetGameFileData&) const = default;
  };
  struct GetGameFileChunk {
    std::string game_id;
    std::string relative_path;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool operator==(const GetGameFileChunk&) const = default;
  };
  struct Hello {
    proto::Hello hello;
    bool operator==(const Hello&) const = default;
  };
  struct LibraryDelta {
    std::string peer_id;
    proto::LibraryDelta delta;
    bool operator==(const LibraryDelta&) const = default;
  };
  struct Goodbye {
    std::string peer_id;
    bool operator==(const Goodbye&) const = default;
  };
  /// An undecodable frame (its own buffer) and the decoding error's text, or one a peer sent as such.
  struct Invalid {
    Bytes bytes;
    std::string error;
    bool operator==(const Invalid&) const = default;
  };

  using Variant = std::variant<Ping, ListGames, GetGame, GetGameFileData, GetGameFileChunk, Hello,
                               LibraryDelta, Goodbye, Invalid>;
  Variant value;

  Request() = default;
  template <class T>
  requires std::is_constructible_v<Variant, T&&> Request(T&& v) : value(std::forward<T>(v)) {}

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T& get() const {
    return std::get<T>(value);
  }

  /// The compact JSON document, in a buffer that starts with room for 128 bytes and is handed over uncopied.
  /// A text that is not UTF-8 cannot be written: that is logged as ERROR "Request encoding error" (target
  /// `vessiq_proto`) and the encoding-error document is returned instead.
  Bytes encode() const;
  /// Decodes one frame's payload. Never fails: an undecodable frame is logged as ERROR "Request decoding
  /// error" (target `vessiq_proto`) and becomes `Invalid` holding `frame` itself and the error text.
  static Request decode(Bytes frame);
  /// The one-line text form for logs: `GetGame { id: "g1" }`, `Invalid(b"…", "…")`; texts and byte strings
  /// cut as in `Response::to_text`.
  std::string to_text() const;

  bool operator==(const Request&) const = default;
};

/// Reads a Request from a reader (the typed decoder behind `Request::decode`).
Request read_request(json::Reader& r);
void write_json(json::Writer& w, const Request& request);

/// The document sent in place of a message that could not be encoded: {"error": "encoding error: {message}"},
/// with the message escaped as a JSON string.
std::string encoding_error_document(std::string_view message);

}  // namespace vessiq::proto
