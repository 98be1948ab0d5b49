/*
 * Defines how catalogue records are keyed, sorted, written as JSON, read back and shown in log
 * lines. The static field tables describe each record to the JSON reader, which hands the
 * callbacks in read_game and read_game_file_description a field index; the order of the tables,
 * the switch cases and the write_json functions therefore belongs together. The text forms all go
 * through the append_text overloads, singly or in a list.
 */
#include "db/game.hpp"

#include <algorithm>
#include <array>

#include "platform/win_path.hpp"

namespace vessiq::db {
namespace {

// Indexed by the numeric value of Availability, both in to_string and when reading, so the order
// must follow the enum.
constexpr std::array<std::string_view, 2> kAvailabilityNames{"Ready", "LocalOnly"};
constexpr std::array<json::VariantKind, 2> kAvailabilityKinds{json::VariantKind::Unit,
                                                              json::VariantKind::Unit};
constexpr json::EnumInfo kAvailability{kAvailabilityNames, kAvailabilityKinds};

// A field's position is its case number in read_game and its bit in the mask of kGame: downloaded
// is 9, peer_count is 14. A field put in the middle shifts both.
constexpr std::array<std::string_view, 15> kGameFields{
    "id",        "name", "description", "release_year", "publisher",    "max_players",      "version",
    "genre",     "size", "downloaded",  "installed",    "availability", "ovk_game_version", "local_version",
    "peer_count"};
// downloaded, installed, availability, ovk_game_version and local_version may be absent.
constexpr json::StructInfo kGame{"struct Game", "struct Game with 15 elements", kGameFields,
                                 (1u << 9) | (1u << 10) | (1u << 11) | (1u << 12) | (1u << 13)};

constexpr std::array<std::string_view, 4> kFileFields{"game_id", "relative_path", "is_dir", "size"};
constexpr json::StructInfo kFile{"struct GameFileDescription", "struct GameFileDescription with 4 elements",
                                 kFileFields};

// An absent value is written as null; the key itself is written by the caller in either case.
void write_optional(json::Writer& w, const std::optional<std::string>& value) {
  if (value) {
    w.string(*value);
  } else {
    w.null();
  }
}

// The overload of append_text is chosen by the item type. In the pretty form each item, also the
// last, ends in a comma; an empty list gives "[]" in both forms.
template <class T>
void append_list(std::string& out, std::span<const T> items, bool pretty) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (pretty) {
      out += "\n    ";
    } else if (i > 0) {
      out += ", ";
    }
    append_text(out, items[i]);
    if (pretty)
      out += ',';
  }
  if (pretty && !items.empty())
    out += '\n';
  out += ']';
}

}  // namespace

std::string_view to_string(Availability availability) {
  return kAvailabilityNames[static_cast<std::size_t>(availability)];
}

bool GameFileDescription::is_root_version_ini() const {
  // 12 is the length of "/version.ini". For the id "abc" only paths of 15 characters go on to the
  // slash conversion, which spares most files that work.
  if (relative_path.size() != game_id.size() + 12)
    return false;
  const std::string path = platform::winpath::to_forward_slashes(relative_path);
  return path.compare(0, game_id.size(), game_id) == 0 &&
         path.compare(game_id.size(), 12, "/version.ini") == 0;
}

GameDb GameDb::from_games(std::vector<Game> games) {
  GameDb db;
  db.games.reserve(games.size());
  for (auto& game : games) {
    // The key is copied out first because the record, its id included, is moved in the same call.
    std::string id = game.id;
    db.games.insert_or_assign(std::move(id), std::move(game));
  }
  return db;
}

// The pointers refer to records inside db, so they hold only while db lives and those records are
// not erased. Records with equal names follow the iteration order of the map, which is
// unspecified.
std::vector<const Game*> all_games_sorted(const GameDb& db) {
  std::vector<const Game*> out;
  out.reserve(db.games.size());
  for (const auto& [id, game] : db.games)
    out.push_back(&game);
  // std::string compares as unsigned bytes, shorter prefix first.
  std::stable_sort(out.begin(), out.end(), [](const Game* a, const Game* b) { return a->name < b->name; });
  return out;
}

void write_json(json::Writer& w, Availability availability) {
  w.string(to_string(availability));
}

// Writes the keys in the order of kGameFields; a field added there needs its key here and its case
// in read_game.
void write_json(json::Writer& w, const Game& g) {
  w.begin_object();
  w.key("id");
  w.string(g.id);
  w.key("name");
  w.string(g.name);
  w.key("description");
  w.string(g.description);
  w.key("release_year");
  w.string(g.release_year);
  w.key("publisher");
  w.string(g.publisher);
  w.key("max_players");
  w.uint(g.max_players);
  w.key("version");
  w.string(g.version);
  w.key("genre");
  w.string(g.genre);
  w.key("size");
  w.uint(g.size);
  w.key("downloaded");
  w.boolean(g.downloaded);
  w.key("installed");
  w.boolean(g.installed);
  w.key("availability");
  write_json(w, g.availability);
  w.key("ovk_game_version");
  write_optional(w, g.ovk_game_version);
  w.key("local_version");
  write_optional(w, g.local_version);
  w.key("peer_count");
  w.uint(g.peer_count);
  w.end_object();
}

void write_json(json::Writer& w, const GameFileDescription& f) {
  w.begin_object();
  w.key("game_id");
  w.string(f.game_id);
  w.key("relative_path");
  w.string(f.relative_path);
  w.key("is_dir");
  w.boolean(f.is_dir);
  w.key("size");
  w.uint(f.size);
  w.end_object();
}

Availability read_availability(json::Reader& r) {
  // The callback is empty because both variants are plain names without a payload. The index that
  // comes back is cast straight to the enum.
  return static_cast<Availability>(r.read_enum(kAvailability, [](json::Reader&, std::size_t) {}));
}

Game read_game(json::Reader& r) {
  Game g;
  // The reader chooses the member by index, so the order of keys in the input does not matter to
  // this switch. A field for which the callback does not run keeps the default from Game.
  r.read_struct(kGame, [&](json::Reader& r, std::size_t field) {
    switch (field) {
      case 0:
        g.id = r.read_string();
        break;
      case 1:
        g.name = r.read_string();
        break;
      case 2:
        g.description = r.read_string();
        break;
      case 3:
        g.release_year = r.read_string();
        break;
      case 4:
        g.publisher = r.read_string();
        break;
      case 5:
        g.max_players = r.read_u32();
        break;
      case 6:
        g.version = r.read_string();
        break;
      case 7:
        g.genre = r.read_string();
        break;
      case 8:
        g.size = r.read_u64();
        break;
      case 9:
        g.downloaded = r.read_bool();
        break;
      case 10:
        g.installed = r.read_bool();
        break;
      case 11:
        g.availability = read_availability(r);
        break;
      case 12:
        g.ovk_game_version = r.read_optional_string();
        break;
      case 13:
        g.local_version = r.read_optional_string();
        break;
      // Index 14, peer_count, the last entry of kGameFields.
      default:
        g.peer_count = r.read_u32();
    }
  });
  return g;
}

GameFileDescription read_game_file_description(json::Reader& r) {
  GameFileDescription f;
  r.read_struct(kFile, [&](json::Reader& r, std::size_t field) {
    switch (field) {
      case 0:
        f.game_id = r.read_string();
        break;
      case 1:
        f.relative_path = r.read_string();
        break;
      case 2:
        f.is_dir = r.read_bool();
        break;
      // Index 3, size, the last entry of kFileFields.
      default:
        f.size = r.read_u64();
    }
  });
  return f;
}

void append_text(std::string& out, const Game& g) {
  out += g.id;
  out += ": ";
  out += g.name;
  out += "  (";
  // The shift divides by 1048576 and rounds down: 1572864 bytes show as 1 MB, and anything below
  // 1048576 as 0 MB.
  out += std::to_string(g.size >> 20);
  out += " MB)";
}

void append_text(std::string& out, const GameFileDescription& f) {
  out += f.game_id;
  out += f.is_dir ? ": [D] path:" : ": [F] path:";
  out += f.relative_path;
  out += " size:";
  out += std::to_string(f.size);
}

// The two public overloads give the shared template its item type.
void append_list_text(std::string& out, std::span<const Game> games, bool pretty) {
  append_list(out, games, pretty);
}

void append_list_text(std::string& out, std::span<const GameFileDescription> files, bool pretty) {
  append_list(out, files, pretty);
}

std::string to_text(const Game& game) {
  std::string out;
  append_text(out, game);
  return out;
}

std::string to_text(const GameFileDescription& file) {
  std::string out;
  append_text(out, file);
  return out;
}

}  // namespace vessiq::db
