/*
 * Turns an answer into its JSON document, reads it back and prints it for the log. Two visitors
 * produce the output, and their small helpers cover the shapes that several alternatives share: a
 * single text, or bytes with an error text. Reading runs through a table of names whose positions
 * are the case numbers in read_response. encode sizes its buffer from the content before it writes
 * and falls back to the same error document as requests do, while decode turns a failed read into
 * an answer that takes over the received buffer.
 */
#include "proto/response.hpp"

#include <array>

#include "json/debug_format.hpp"
#include "log/log.hpp"
#include "proto/request.hpp"

namespace vessiq::proto {
namespace {

using Kind = json::VariantKind;

// Positions count here as they do for requests: "HelloAck" stands at 3 and is read by case 3. The
// strings are repeated in Writer and Texter and have to stay the same there.
constexpr std::array<std::string_view, 9> kNames{"Pong",          "ListGames",     "GetGame",
                                                 "HelloAck",      "GameNotFound",  "InvalidRequest",
                                                 "EncodingError", "DecodingError", "InternalPeerError"};
// Parallel to kNames. Pong is the one variant without content; the two Tuple entries, at 5 and 7,
// are the ones that go through read_pair.
constexpr std::array<Kind, 9> kKinds{Kind::Unit,  Kind::Newtype, Kind::Struct, Kind::Newtype, Kind::Newtype,
                                     Kind::Tuple, Kind::Newtype, Kind::Tuple,  Kind::Newtype};
constexpr json::EnumInfo kResponse{kNames, kKinds};

// id has to stay first: the reader takes field 0 as the id and anything else as the file list.
constexpr std::array<std::string_view, 2> kGetGameFields{"id", "file_descriptions"};
constexpr json::StructInfo kGetGame{"struct variant Response::GetGame",
                                    "struct variant Response::GetGame with 2 elements", kGetGameFields};

// About the size of the document, so that encoding grows its buffer rarely (a game's file list runs to
// megabytes): its fixed text plus the strings, with room for the numbers; escapes may need more.
std::size_t encoded_size_hint(const Response& response) {
  constexpr std::size_t kSmall = 128, kPerFile = 80;
  const auto* get = std::get_if<Response::GetGame>(&response.value);
  // Other answers start with 128 bytes, a long ListGames included, and the buffer grows from
  // there. The hint affects allocations, not the output.
  if (get == nullptr)
    return kSmall;
  std::size_t size = kSmall + get->id.size();
  // With id "g1" and two files, each with game_id "g1" and a path of 10 bytes, the result is 128 +
  // 2 + 2 * (80 + 2 + 10) = 314.
  for (const auto& f : get->file_descriptions)
    size += kPerFile + f.game_id.size() + f.relative_path.size();
  return size;
}

// open leaves its object unclosed, and the overloads that call it directly have to close it. text
// and pair close it themselves, so nothing may follow them.
struct Writer {
  json::Writer& w;

  void open(std::string_view name) {
    w.begin_object();
    w.key(name);
  }
  // For one string as content, as in {"GameNotFound":"g1"}.
  void text(std::string_view name, const std::string& value) {
    open(name);
    w.string(value);
    w.end_object();
  }
  // Writes {"DecodingError":[bytes,"error"]}. read_pair depends on this order of the two elements.
  void pair(std::string_view name, const Bytes& bytes, const std::string& error) {
    open(name);
    w.begin_array();
    w.bytes(bytes.view());
    w.string(error);
    w.end_array();
    w.end_object();
  }

  void operator()(const Response::Pong&) { w.string("Pong"); }
  // The array is written even when there are no games, which gives {"ListGames":[]}.
  void operator()(const Response::ListGames& v) {
    open("ListGames");
    w.begin_array();
    for (const auto& g : v.games)
      db::write_json(w, g);
    w.end_array();
    w.end_object();
  }
  void operator()(const Response::GetGame& v) {
    open("GetGame");
    w.begin_object();
    w.key("id");
    w.string(v.id);
    w.key("file_descriptions");
    w.begin_array();
    for (const auto& f : v.file_descriptions)
      db::write_json(w, f);
    // Three levels end here, from the inside out: the file array, the object with the fields, and
    // the object that open began.
    w.end_array();
    w.end_object();
    w.end_object();
  }
  void operator()(const Response::HelloAck& v) {
    open("HelloAck");
    write_json(w, v.ack);
    w.end_object();
  }
  void operator()(const Response::GameNotFound& v) { text("GameNotFound", v.id); }
  void operator()(const Response::InvalidRequest& v) { pair("InvalidRequest", v.bytes, v.error); }
  void operator()(const Response::EncodingError& v) { text("EncodingError", v.error); }
  void operator()(const Response::DecodingError& v) { pair("DecodingError", v.bytes, v.error); }
  void operator()(const Response::InternalPeerError& v) { text("InternalPeerError", v.error); }
};

struct Texter {
  std::string& out;

  void text(std::string_view name, const std::string& value) {
    out += name;
    out += '(';
    json::append_debug_str(out, value, json::kQuoteLimit);
    out += ')';
  }
  // The limit applies to the bytes and to the error separately, so a long frame does not push the
  // error text out of the line.
  void pair(std::string_view name, const Bytes& bytes, const std::string& error) {
    out += name;
    out += '(';
    json::append_debug_bytes(out, bytes.view(), json::kQuoteLimit);
    out += ", ";
    json::append_debug_str(out, error, json::kQuoteLimit);
    out += ')';
  }

  void operator()(const Response::Pong&) { out += "Pong"; }
  void operator()(const Response::ListGames& v) {
    out += "ListGames(";
    db::append_list_text(out, v.games);
    out += ')';
  }
  void operator()(const Response::GetGame& v) {
    out += "GetGame { id: ";
    json::append_debug_str(out, v.id, json::kQuoteLimit);
    out += ", file_descriptions: ";
    db::append_list_text(out, v.file_descriptions);
    out += " }";
  }
  void operator()(const Response::HelloAck& v) {
    out += "HelloAck(";
    append_text(out, v.ack);
    out += ')';
  }
  void operator()(const Response::GameNotFound& v) { text("GameNotFound", v.id); }
  void operator()(const Response::InvalidRequest& v) { pair("InvalidRequest", v.bytes, v.error); }
  void operator()(const Response::EncodingError& v) { text("EncodingError", v.error); }
  void operator()(const Response::DecodingError& v) { pair("DecodingError", v.bytes, v.error); }
  void operator()(const Response::InternalPeerError& v) { text("InternalPeerError", v.error); }
};

// The bytes and text of `InvalidRequest` and `DecodingError`, read like the content of `Request::Invalid`.
std::pair<Bytes, std::string> read_pair(json::Reader& r, std::string_view expecting,
                                        std::string_view expecting_len) {
  std::string bytes;
  std::string error;
  // Both strings are declared outside the callback, because it runs once for each element and they
  // are needed together afterwards.
  r.read_tuple(2, expecting, expecting_len, [&](json::Reader& r, std::size_t i) {
    if (i == 0) {
      bytes = r.read_bytes();
    } else {
      error = r.read_string();
    }
  });
  return {Bytes(std::move(bytes)), std::move(error)};
}

}  // namespace

void write_json(json::Writer& w, const Response& response) {
  std::visit(Writer{w}, response.value);
}

Response read_response(json::Reader& r) {
  Response out;
  // As in read_request, the unit variant has no case: Pong is set after the call from the returned
  // index, and the callback must not run for it.
  const std::size_t index = r.read_enum(kResponse, [&](json::Reader& r, std::size_t variant) {
    switch (variant) {
      case 1:
        // read_vec is given the reader for one element.
        out.value = Response::ListGames{r.read_vec<db::Game>(db::read_game)};
        break;
      case 2: {
        Response::GetGame v;
        r.read_struct(kGetGame, [&](json::Reader& r, std::size_t field) {
          if (field == 0) {
            v.id = r.read_string();
          } else {
            v.file_descriptions = r.read_vec<db::GameFileDescription>(db::read_game_file_description);
          }
        });
        out.value = std::move(v);
        break;
      }
      case 3:
        out.value = Response::HelloAck{read_hello_ack(r)};
        break;
      case 4:
        out.value = Response::GameNotFound{r.read_string()};
        break;
      case 5: {
        // The variant's own texts are passed in because read_pair serves two variants. The
        // bindings name parts of a local pair, so their contents can be moved into the answer.
        auto [bytes, error] = read_pair(r, "tuple variant Response::InvalidRequest",
                                        "tuple variant Response::InvalidRequest with 2 elements");
        out.value = Response::InvalidRequest{std::move(bytes), std::move(error)};
        break;
      }
      case 6:
        out.value = Response::EncodingError{r.read_string()};
        break;
      case 7: {
        auto [bytes, error] = read_pair(r, "tuple variant Response::DecodingError",
                                        "tuple variant Response::DecodingError with 2 elements");
        out.value = Response::DecodingError{std::move(bytes), std::move(error)};
        break;
      }
      // Takes variant 8, InternalPeerError. A name added to the table without a case would end up
      // here and be read as a single string.
      default:
        out.value = Response::InternalPeerError{r.read_string()};
    }
  });
  if (index == 0)
    out.value = Response::Pong{};
  return out;
}

Bytes Response::encode() const {
  std::string out;
  // The estimate reads the answer itself, so it is made before anything is written.
  out.reserve(encoded_size_hint(*this));
  json::Writer w(out);
  write_json(w, *this);
  // One check after the complete write, as in Request::encode. A single string that cannot be
  // written, such as one path in a long file list, replaces the whole answer with the error
  // document.
  if (!w.ok()) {
    log::error("vessiq_proto", "Response encoding error e={}", json::ParseError{w.failure()}.diagnostic());
    return Bytes(encoding_error_document(w.failure()));
  }
  return Bytes(std::move(out));
}

Response Response::decode(Bytes bytes) {
  auto result = json::decode(bytes.view(), read_response);
  if (result)
    return std::move(*result);
  log::error("vessiq_proto", "Response decoding error e={}", result.error().diagnostic());
  // The buffer is moved only here, after the reader has finished with its view of it.
  return Response::DecodingError{std::move(bytes), result.error().text()};
}

std::string Response::to_text() const {
  std::string out;
  std::visit(Texter{out}, value);
  return out;
}

}  // namespace vessiq::proto
