/*
 * Turns the library and handshake records into JSON and log text, and reads them back from JSON.
 * Larger records are built from smaller ones: a handshake writes its snapshot, which writes its
 * summaries, and reading and text follow the same nesting. Each record read as a struct has a
 * field table, and the position of a name in that table is the number its reader switches on. A
 * changed field therefore has to be changed in the table, the element count in the message, the
 * writer, the reader and the text form together.
 */
#include "proto/records.hpp"

#include <array>

#include "json/debug_format.hpp"

namespace vessiq::proto {
namespace {

// The order is binding: `read_game_summary` handles "id" as 0 and "availability" as 7.
constexpr std::array<std::string_view, 8> kSummaryFields{
    "id", "name", "size", "downloaded", "installed", "ovk_version", "manifest_hash", "availability"};
// The mask has bit 5 set, the position of "ovk_version", which may be absent in the object form.
// Moving that field means moving the bit.
constexpr json::StructInfo kSummary{"struct GameSummary", "struct GameSummary with 8 elements",
                                    kSummaryFields, 1u << 5};

constexpr std::array<std::string_view, 2> kSnapshotFields{"library_rev", "games"};
constexpr json::StructInfo kSnapshot{"struct LibrarySnapshot", "struct LibrarySnapshot with 2 elements",
                                     kSnapshotFields};

constexpr std::array<std::string_view, 5> kDeltaFields{"from_rev", "to_rev", "added", "updated", "removed"};
constexpr json::StructInfo kDelta{"struct LibraryDelta", "struct LibraryDelta with 5 elements", kDeltaFields};

// Shared by both handshake records, whose tables below differ only in the names used for messages.
constexpr std::array<std::string_view, 5> kHelloFields{"peer_id", "proto_ver", "listen_addr", "library",
                                                       "features"};
constexpr json::StructInfo kHello{"struct Hello", "struct Hello with 5 elements", kHelloFields};
constexpr json::StructInfo kHelloAck{"struct HelloAck", "struct HelloAck with 5 elements", kHelloFields};

// An empty library gives an empty array, not null.
void write_summaries(json::Writer& w, const std::vector<GameSummary>& games) {
  w.begin_array();
  for (const auto& g : games)
    write_json(w, g);
  w.end_array();
}

void write_strings(json::Writer& w, const std::vector<std::string>& items) {
  w.begin_array();
  for (const auto& s : items)
    w.string(s);
  w.end_array();
}

// Used for the games of a snapshot and for the added and updated lists of a delta, so a summary is
// read by the same rules in all three.
std::vector<GameSummary> read_summaries(json::Reader& r) {
  return r.read_vec<GameSummary>(read_game_summary);
}

// Works for both handshake types because they have the same member names. The output holds no mark
// of which one it was, so the receiver must know from elsewhere whether to call `read_hello` or
// `read_hello_ack`.
template <class H>
void write_handshake(json::Writer& w, const H& h) {
  w.begin_object();
  w.key("peer_id");
  w.string(h.peer_id);
  w.key("proto_ver");
  w.uint(h.proto_ver);
  w.key("listen_addr");
  write_json(w, h.listen_addr);
  w.key("library");
  write_json(w, h.library);
  w.key("features");
  write_strings(w, h.features);
  w.end_object();
}

// The case numbers are positions in `kHelloFields`, and the last field takes the default branch. A
// sixth field would land there too unless it gets a case of its own. An error in a nested reader
// is thrown through here, so no half-filled record is returned.
template <class H>
H read_handshake(json::Reader& r, const json::StructInfo& info) {
  H h;
  r.read_struct(info, [&](json::Reader& r, std::size_t field) {
    switch (field) {
      case 0:
        h.peer_id = r.read_string();
        break;
      case 1:
        h.proto_ver = r.read_u32();
        break;
      case 2:
        h.listen_addr = read_socket_addr(r);
        break;
      case 3:
        h.library = read_library_snapshot(r);
        break;
      default:
        h.features = r.read_string_vec();
    }
  });
  return h;
}

// The separator goes before each item but the first, so no items give "[]" and two give "[a, b]".
void append_summaries(std::string& out, const std::vector<GameSummary>& games) {
  out += '[';
  for (std::size_t i = 0; i < games.size(); ++i) {
    if (i > 0)
      out += ", ";
    append_text(out, games[i]);
  }
  out += ']';
}

// Each item is quoted and cut on its own; the number of items is not limited here.
void append_strings(std::string& out, const std::vector<std::string>& items) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0)
      out += ", ";
    json::append_debug_str(out, items[i], json::kQuoteLimit);
  }
  out += ']';
}

// The type name is passed in, since the two records print alike apart from it.
template <class H>
void append_handshake(std::string& out, std::string_view name, const H& h) {
  out += name;
  out += " { peer_id: ";
  json::append_debug_str(out, h.peer_id, json::kQuoteLimit);
  out += ", proto_ver: " + std::to_string(h.proto_ver);
  out += ", listen_addr: " + h.listen_addr.to_string();
  out += ", library: ";
  append_text(out, h.library);
  out += ", features: ";
  append_strings(out, h.features);
  out += " }";
}

}  // namespace

// Written as one string, the form that `read_socket_addr` parses back.
void write_json(json::Writer& w, const SocketAddr& addr) {
  w.string(addr.to_string());
}

void write_json(json::Writer& w, const GameSummary& s) {
  w.begin_object();
  w.key("id");
  w.string(s.id);
  w.key("name");
  w.string(s.name);
  w.key("size");
  w.uint(s.size);
  w.key("downloaded");
  w.boolean(s.downloaded);
  w.key("installed");
  w.boolean(s.installed);
  w.key("ovk_version");
  // A missing version is written as null instead of leaving the key out, so the object has the
  // same eight keys either way.
  if (s.ovk_version) {
    w.string(*s.ovk_version);
  } else {
    w.null();
  }
  w.key("manifest_hash");
  w.uint(s.manifest_hash);
  w.key("availability");
  db::write_json(w, s.availability);
  w.end_object();
}

void write_json(json::Writer& w, const LibrarySnapshot& s) {
  w.begin_object();
  w.key("library_rev");
  w.uint(s.library_rev);
  w.key("games");
  write_summaries(w, s.games);
  w.end_object();
}

void write_json(json::Writer& w, const LibraryDelta& d) {
  w.begin_object();
  w.key("from_rev");
  w.uint(d.from_rev);
  w.key("to_rev");
  w.uint(d.to_rev);
  w.key("added");
  write_summaries(w, d.added);
  w.key("updated");
  write_summaries(w, d.updated);
  w.key("removed");
  write_strings(w, d.removed);
  w.end_object();
}

void write_json(json::Writer& w, const Hello& h) {
  write_handshake(w, h);
}
void write_json(json::Writer& w, const HelloAck& h) {
  write_handshake(w, h);
}

// Text that does not parse is reported through the reader's own error, so a bad address fails the
// whole record around it.
SocketAddr read_socket_addr(json::Reader& r) {
  const auto addr = SocketAddr::parse(r.read_string_view("socket address"));
  if (!addr)
    throw r.error("invalid socket address syntax");
  return *addr;
}

// Fills the fields by their position in `kSummaryFields`. A summary whose "ovk_version" is left
// out keeps the empty optional it was constructed with.
GameSummary read_game_summary(json::Reader& r) {
  GameSummary s;
  r.read_struct(kSummary, [&](json::Reader& r, std::size_t field) {
    switch (field) {
      case 0:
        s.id = r.read_string();
        break;
      case 1:
        s.name = r.read_string();
        break;
      case 2:
        s.size = r.read_u64();
        break;
      case 3:
        s.downloaded = r.read_bool();
        break;
      case 4:
        s.installed = r.read_bool();
        break;
      case 5:
        s.ovk_version = r.read_optional_string();
        break;
      case 6:
        s.manifest_hash = r.read_u64();
        break;
      default:
        s.availability = db::read_availability(r);
    }
  });
  return s;
}

// Also reads the library nested in a handshake. Position 0 is the revision; the only other field
// is the list of games.
LibrarySnapshot read_library_snapshot(json::Reader& r) {
  LibrarySnapshot s;
  r.read_struct(kSnapshot, [&](json::Reader& r, std::size_t field) {
    if (field == 0) {
      s.library_rev = r.read_u64();
    } else {
      s.games = read_summaries(r);
    }
  });
  return s;
}

// Added and updated games are whole summaries, while removed ones are bare strings, hence the
// different reader in the last branch. The two revisions are not compared here, so a caller that
// needs them in order must check.
LibraryDelta read_library_delta(json::Reader& r) {
  LibraryDelta d;
  r.read_struct(kDelta, [&](json::Reader& r, std::size_t field) {
    switch (field) {
      case 0:
        d.from_rev = r.read_u64();
        break;
      case 1:
        d.to_rev = r.read_u64();
        break;
      case 2:
        d.added = read_summaries(r);
        break;
      case 3:
        d.updated = read_summaries(r);
        break;
      default:
        d.removed = r.read_string_vec();
    }
  });
  return d;
}

// Differs from `read_hello_ack` only in the result type and the name in error messages.
Hello read_hello(json::Reader& r) {
  return read_handshake<Hello>(r, kHello);
}
HelloAck read_hello_ack(json::Reader& r) {
  return read_handshake<HelloAck>(r, kHelloAck);
}

// Appends to `out` without clearing it, which lets the snapshot and delta forms nest it in their
// lists.
void append_text(std::string& out, const GameSummary& s) {
  out += "GameSummary { id: ";
  json::append_debug_str(out, s.id, json::kQuoteLimit);
  out += ", name: ";
  json::append_debug_str(out, s.name, json::kQuoteLimit);
  out += ", size: " + std::to_string(s.size);
  out += s.downloaded ? ", downloaded: true" : ", downloaded: false";
  out += s.installed ? ", installed: true" : ", installed: false";
  out += ", ovk_version: ";
  // A present version is wrapped, as in Some("1"), so it cannot be confused with a missing one,
  // which prints as None.
  if (s.ovk_version) {
    out += "Some(";
    json::append_debug_str(out, *s.ovk_version, json::kQuoteLimit);
    out += ')';
  } else {
    out += "None";
  }
  out += ", manifest_hash: " + std::to_string(s.manifest_hash);
  out += ", availability: ";
  out += db::to_string(s.availability);
  out += " }";
}

// A snapshot at revision 3 without games gives "LibrarySnapshot { library_rev: 3, games: [] }".
void append_text(std::string& out, const LibrarySnapshot& s) {
  out += "LibrarySnapshot { library_rev: " + std::to_string(s.library_rev) + ", games: ";
  append_summaries(out, s.games);
  out += " }";
}

// Prints every entry of the three lists, so the length of the text grows with the size of the
// change.
void append_text(std::string& out, const LibraryDelta& d) {
  out += "LibraryDelta { from_rev: " + std::to_string(d.from_rev) + ", to_rev: " + std::to_string(d.to_rev);
  out += ", added: ";
  append_summaries(out, d.added);
  out += ", updated: ";
  append_summaries(out, d.updated);
  out += ", removed: ";
  append_strings(out, d.removed);
  out += " }";
}

// Contains the full library text as well, so a handshake line lists each game the peer has.
void append_text(std::string& out, const Hello& h) {
  append_handshake(out, "Hello", h);
}
void append_text(std::string& out, const HelloAck& h) {
  append_handshake(out, "HelloAck", h);
}

}  // namespace vessiq::proto
