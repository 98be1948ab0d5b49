#pragma once

// The library and handshake records peers exchange: `GameSummary`, `LibrarySnapshot`, `LibraryDelta`, `Hello`
// and `HelloAck`, with their JSON forms (objects keyed by field name in field order, or arrays of the field
// values) and their text forms for log lines ("GameSummary { id: \"g\", … }").

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/game.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "proto/socket_addr.hpp"

namespace vessiq::proto {

/// One game of a peer's library.
struct GameSummary {
  std::string id;
  std::string name;
  std::uint64_t size = 0;
  bool downloaded = false;
  bool installed = false;
  std::optional<std::string> ovk_version;  // may be absent in the object form
  std::uint64_t manifest_hash = 0;
  db::Availability availability = db::Availability::Ready;

  bool operator==(const GameSummary&) const = default;
};

/// A whole library at one revision.
struct LibrarySnapshot {
  std::uint64_t library_rev = 0;
  std::vector<GameSummary> games;

  bool operator==(const LibrarySnapshot&) const = default;
};

/// The change of a library from one revision to another.
struct LibraryDelta {
  std::uint64_t from_rev = 0;
  std::uint64_t to_rev = 0;
  std::vector<GameSummary> added;
  std::vector<GameSummary> updated;
  std::vector<std::string> removed;

  bool operator==(const LibraryDelta&) const = default;
};

/// The protocol version this system sends.
inline constexpr std::uint32_t kProtoVersion = 4;

/// Opens a handshake.
struct Hello {
  std::string peer_id;
  std::uint32_t proto_ver = 0;
  SocketAddr listen_addr;
  LibrarySnapshot library;
  std::vector<std::string> features;

  bool operator==(const Hello&) const = default;
};

/// Answers a `Hello`; the same five fields.
struct HelloAck {
  std::string peer_id;
  std::uint32_t proto_ver = 0;
  SocketAddr listen_addr;
  LibrarySnapshot library;
  std::vector<std::string> features;

  bool operator==(const HelloAck&) const = default;
};

// JSON. Readers throw `json::ParseError` through the reader (see json/reader.hpp).
void write_json(json::Writer& w, const SocketAddr& addr);
void write_json(json::Writer& w, const GameSummary& summary);
void write_json(json::Writer& w, const LibrarySnapshot& snapshot);
void write_json(json::Writer& w, const LibraryDelta& delta);
void write_json(json::Writer& w, const Hello& hello);
void write_json(json::Writer& w, const HelloAck& ack);
SocketAddr read_socket_addr(json::Reader& r);
GameSummary read_game_summary(json::Reader& r);
LibrarySnapshot read_library_snapshot(json::Reader& r);
LibraryDelta read_library_delta(json::Reader& r);
Hello read_hello(json::Reader& r);
HelloAck read_hello_ack(json::Reader& r);

// Text forms; each text in them is cut at `json::kQuoteLimit` bytes.
void append_text(std::string& out, const GameSummary& summary);
void append_text(std::string& out, const LibrarySnapshot& snapshot);
void append_text(std::string& out, const LibraryDelta& delta);
void append_text(std::string& out, const Hello& hello);
void append_text(std::string& out, const HelloAck& ack);
template <class T>
std::string to_text(const T& record) {
  std::string out;
  append_text(out, record);
  return out;
}

}  // namespace vessiq::proto
