#pragma once

// `Response`: the answer a peer writes back, one JSON document per frame (a requester may join several frames
// before decoding). Same JSON rules as `Request`; an answer that does not decode becomes
// `Response::DecodingError` with the received bytes and the error text.

#include <string>
#include <variant>
#include <vector>

#include "db/game.hpp"
#include "proto/records.hpp"
#include "util/bytes.hpp"

namespace vessiq::proto {

struct Response {
  struct Pong {
    bool operator==(const Pong&) const = default;
  };
  struct ListGames {
    std::vector<db::Game> games;
    bool operator==(const ListGames&) const = default;
  };
  struct GetGame {
    std::string id;
    std::vector<db::GameFileDescription> file_descriptions;
    bool operator==(const GetGame&) const = default;
  };
  struct HelloAck {
    proto::HelloAck ack;
    bool operator==(const HelloAck&) const = default;
  };
  struct GameNotFound {
    std::string id;
    bool operator==(const GameNotFound&) const = default;
  };
  struct InvalidRequest {
    Bytes bytes;
    std::string error;
    bool operator==(const InvalidRequest&) const = default;
  };
  struct EncodingError {
    std::string error;
    bool operator==(const EncodingError&) const = default;
  };
  struct DecodingError {
    Bytes bytes;
    std::string error;
    bool operator==(const DecodingError&) const = default;
  };
  struct InternalPeerError {
    std::string error;
    bool operator==(const InternalPeerError&) const = default;
  };

  using Variant = std::variant<Pong, ListGames, GetGame, HelloAck, GameNotFound, InvalidRequest,
                               EncodingError, DecodingError, InternalPeerError>;
  Variant value;

  Response() = default;
  template <class T>
  requires std::is_constructible_v<Variant, T&&> Response(T&& v) : value(std::forward<T>(v)) {}

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T& get() const {
    return std::get<T>(value);
  }

  /// The compact JSON document (see `Request::encode`; the error log reads "Response encoding error").
  Bytes encode() const;
  /// Decodes the payload of one frame or of several joined. Never fails: an undecodable answer is logged as
  /// ERROR "Response decoding error" (target `vessiq_proto`) and becomes `DecodingError` holding `bytes`.
  static Response decode(Bytes bytes);
  /// The one-line text form for logs: `Pong`, `GameNotFound("g1")`, `DecodingError(b"…", "…")`. Each text
  /// and byte string in it is cut at `json::kQuoteLimit` bytes and then gives its length (`b"xx"… (N
  /// bytes)`).
  std::string to_text() const;

  bool operator==(const Response&) const = default;
};

Response read_response(json::Reader& r);
void write_json(json::Writer& w, const Response& response);

}  // namespace vessiq::proto
