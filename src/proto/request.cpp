/*
 * Converts a request to and from its JSON document and into a line of log text. Writing and
 * printing visit the held alternative with a function object, while reading goes by the position
 * of the variant's name in a table and fills the matching alternative. encode and decode add the
 * error handling around these: a failed write is replaced by an error document, and a failed read
 * becomes a request that keeps the frame. The name table, the kind table, the field arrays and the
 * case numbers of the reader refer to each other by position, so they have to change together.
 */
#include "proto/request.hpp"

#include <array>

#include "json/debug_format.hpp"
#include "log/log.hpp"

namespace vessiq::proto {
namespace {

using Kind = json::VariantKind;

// The position of a name is the variant number that read_request switches on: "GetGame" stands at
// 2 and is read by case 2. A name inserted in the middle shifts the cases after it. Writer and
// Texter spell the names out again, so a rename has to be made there as well.
constexpr std::array<std::string_view, 9> kNames{
    "Ping",  "ListGames",    "GetGame", "GetGameFileData", "GetGameFileChunk",
    "Hello", "LibraryDelta", "Goodbye", "Invalid"};
// Runs parallel to kNames and has to agree with what Writer emits: a bare string for Unit, the
// value itself for Newtype, an object for Struct, an array for Tuple.
constexpr std::array<Kind, 9> kKinds{Kind::Unit,    Kind::Unit,   Kind::Struct, Kind::Newtype, Kind::Struct,
                                     Kind::Newtype, Kind::Struct, Kind::Struct, Kind::Tuple};
constexpr json::EnumInfo kRequest{kNames, kKinds};

constexpr std::array<std::string_view, 1> kGetGameFields{"id"};
// The second text spells out the number of fields, so it changes together with the field array.
constexpr json::StructInfo kGetGame{"struct variant Request::GetGame",
                                    "struct variant Request::GetGame with 1 element", kGetGameFields};
// read_request picks the member by position in this array, from 0 for game_id to 3 for length.
constexpr std::array<std::string_view, 4> kChunkFields{"game_id", "relative_path", "offset", "length"};
constexpr json::StructInfo kChunk{"struct variant Request::GetGameFileChunk",
                                  "struct variant Request::GetGameFileChunk with 4 elements", kChunkFields};
constexpr std::array<std::string_view, 2> kDeltaFields{"peer_id", "delta"};
constexpr json::StructInfo kDelta{"struct variant Request::LibraryDelta",
                                  "struct variant Request::LibraryDelta with 2 elements", kDeltaFields};
constexpr std::array<std::string_view, 1> kGoodbyeFields{"peer_id"};
constexpr json::StructInfo kGoodbye{"struct variant Request::Goodbye",
                                    "struct variant Request::Goodbye with 1 element", kGoodbyeFields};

// std::visit needs an overload for each alternative, so a new one does not compile until both this
// visitor and Texter handle it. read_request has no such check: an index without a case of its own
// ends in default and is read as Invalid.
struct Writer {
  json::Writer& w;

  void operator()(const Request::Ping&) { w.string("Ping"); }
  void operator()(const Request::ListGames&) { w.string("ListGames"); }
  // An id of g1 gives {"GetGame":{"id":"g1"}}. The first end_object closes the inner object, the
  // second the one that open began.
  void operator()(const Request::GetGame& v) {
    open("GetGame");
    w.begin_object();
    w.key("id");
    w.string(v.id);
    w.end_object();
    w.end_object();
  }
  void operator()(const Request::GetGameFileData& v) {
    open("GetGameFileData");
    db::write_json(w, v.file);
    w.end_object();
  }
  void operator()(const Request::GetGameFileChunk& v) {
    open("GetGameFileChunk");
    w.begin_object();
    w.key("game_id");
    w.string(v.game_id);
    w.key("relative_path");
    w.string(v.relative_path);
    w.key("offset");
    w.uint(v.offset);
    w.key("length");
    w.uint(v.length);
    w.end_object();
    w.end_object();
  }
  void operator()(const Request::Hello& v) {
    open("Hello");
    write_json(w, v.hello);
    w.end_object();
  }
  void operator()(const Request::LibraryDelta& v) {
    open("LibraryDelta");
    w.begin_object();
    w.key("peer_id");
    w.string(v.peer_id);
    w.key("delta");
    write_json(w, v.delta);
    w.end_object();
    w.end_object();
  }
  void operator()(const Request::Goodbye& v) {
    open("Goodbye");
    w.begin_object();
    w.key("peer_id");
    w.string(v.peer_id);
    w.end_object();
    w.end_object();
  }
  // The content is an array, bytes first and error second, the order in which read_request takes
  // them back.
  void operator()(const Request::Invalid& v) {
    open("Invalid");
    w.begin_array();
    w.bytes(v.bytes.view());
    w.string(v.error);
    w.end_array();
    w.end_object();
  }
  // Leaves the object open behind the key: the caller has to write exactly one value and then call
  // end_object, or the document stays unbalanced.
  void open(std::string_view name) {
    w.begin_object();
    w.key(name);
  }
};

// Appends to a string owned by the caller, so it can be used behind text that is already there.
struct Texter {
  std::string& out;

  void operator()(const Request::Ping&) { out += "Ping"; }
  void operator()(const Request::ListGames&) { out += "ListGames"; }
  void operator()(const Request::GetGame& v) {
    out += "GetGame { id: ";
    json::append_debug_str(out, v.id, json::kQuoteLimit);
    out += " }";
  }
  void operator()(const Request::GetGameFileData& v) {
    out += "GetGameFileData(";
    db::append_text(out, v.file);
    out += ')';
  }
  void operator()(const Request::GetGameFileChunk& v) {
    out += "GetGameFileChunk { game_id: ";
    json::append_debug_str(out, v.game_id, json::kQuoteLimit);
    out += ", relative_path: ";
    json::append_debug_str(out, v.relative_path, json::kQuoteLimit);
    out += ", offset: " + std::to_string(v.offset) + ", length: " + std::to_string(v.length) + " }";
  }
  void operator()(const Request::Hello& v) {
    out += "Hello(";
    append_text(out, v.hello);
    out += ')';
  }
  void operator()(const Request::LibraryDelta& v) {
    out += "LibraryDelta { peer_id: ";
    json::append_debug_str(out, v.peer_id, json::kQuoteLimit);
    out += ", delta: ";
    append_text(out, v.delta);
    out += " }";
  }
  void operator()(const Request::Goodbye& v) {
    out += "Goodbye { peer_id: ";
    json::append_debug_str(out, v.peer_id, json::kQuoteLimit);
    out += " }";
  }
  void operator()(const Request::Invalid& v) {
    out += "Invalid(";
    json::append_debug_bytes(out, v.bytes.view(), json::kQuoteLimit);
    out += ", ";
    json::append_debug_str(out, v.error, json::kQuoteLimit);
    out += ')';
  }
};

}  // namespace

std::string encoding_error_document(std::string_view message) {
  // Put together without json::Writer, so it can stand in after a writer has failed. Its member
  // "error" is not among the names in kNames.
  std::string out = R"({"error": )";
  json::append_json_string(out, "encoding error: " + std::string(message));
  out += '}';
  return out;
}

void write_json(json::Writer& w, const Request& request) {
  std::visit(Writer{w}, request.value);
}

Request read_request(json::Reader& r) {
  Request out;
  // The callback has no case for 0 and 1. It relies on being called just for variants with
  // content, since Ping and ListGames would otherwise land in default and be read as a tuple.
  const std::size_t index = r.read_enum(kRequest, [&](json::Reader& r, std::size_t variant) {
    switch (variant) {
      case 2: {
        Request::GetGame v;
        r.read_struct(kGetGame, [&](json::Reader& r, std::size_t) { v.id = r.read_string(); });
        out.value = std::move(v);
        break;
      }
      case 3:
        out.value = Request::GetGameFileData{db::read_game_file_description(r)};
        break;
      case 4: {
        Request::GetGameFileChunk v;
        // Values are stored by field index, so the result does not depend on the order in which
        // the fields arrive.
        r.read_struct(kChunk, [&](json::Reader& r, std::size_t field) {
          switch (field) {
            case 0:
              v.game_id = r.read_string();
              break;
            case 1:
              v.relative_path = r.read_string();
              break;
            case 2:
              v.offset = r.read_u64();
              break;
            default:
              v.length = r.read_u64();
          }
        });
        out.value = std::move(v);
        break;
      }
      case 5:
        out.value = Request::Hello{read_hello(r)};
        break;
      case 6: {
        Request::LibraryDelta v;
        r.read_struct(kDelta, [&](json::Reader& r, std::size_t field) {
          if (field == 0) {
            v.peer_id = r.read_string();
          } else {
            v.delta = read_library_delta(r);
          }
        });
        out.value = std::move(v);
        break;
      }
      case 7: {
        Request::Goodbye v;
        r.read_struct(kGoodbye, [&](json::Reader& r, std::size_t) { v.peer_id = r.read_string(); });
        out.value = std::move(v);
        break;
      }
      // Takes variant 8, Invalid. The parts are collected in plain strings, because the callback
      // runs once per element and the alternative needs both.
      default: {
        std::string bytes;
        std::string error;
        r.read_tuple(2, "tuple variant Request::Invalid", "tuple variant Request::Invalid with 2 elements",
                     [&](json::Reader& r, std::size_t i) {
                       if (i == 0) {
                         bytes = r.read_bytes();
                       } else {
                         error = r.read_string();
                       }
                     });
        out.value = Request::Invalid{Bytes(std::move(bytes)), std::move(error)};
      }
    }
  });
  if (index == 0)
    out.value = Request::Ping{};
  // out starts as Ping, the first alternative of the variant, so without this step a "ListGames"
  // would be returned as Ping.
  if (index == 1)
    out.value = Request::ListGames{};
  return out;
}

Bytes Request::encode() const {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  write_json(w, *this);
  // The visitors do not check for errors on the way, so the one check after the last write covers
  // the whole document. On failure the text gathered in out is dropped and no partial document is
  // returned.
  if (!w.ok()) {
    log::error("vessiq_proto", "Request encoding error e={}", json::ParseError{w.failure()}.diagnostic());
    return Bytes(encoding_error_document(w.failure()));
  }
  return Bytes(std::move(out));
}

Request Request::decode(Bytes frame) {
  // The reader works on a view of frame, so the buffer has to stay in place until this call
  // returns. Only the error path below moves it on.
  auto result = json::decode(frame.view(), read_request);
  if (result)
    return std::move(*result);
  log::error("vessiq_proto", "Request decoding error e={}", result.error().diagnostic());
  return Request::Invalid{std::move(frame), result.error().text()};
}

std::string Request::to_text() const {
  std::string out;
  std::visit(Texter{out}, value);
  return out;
}

}  // namespace vessiq::proto
