#pragma once

// The catalogue records: `Game`, its `Availability`, the file record `GameFileDescription`, and the catalogue
// map `GameDb`, with their JSON forms (objects keyed by field name in field order; the array form is read
// too) and their text forms for log lines.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace vessiq::db {

/// Whether a holder has a game's downloaded files (`Ready`) or only an installed copy (`LocalOnly`).
enum class Availability : std::uint8_t { Ready = 0, LocalOnly = 1 };

/// "Ready" or "LocalOnly".
std::string_view to_string(Availability availability);

/// One game of the catalogue.
struct Game {
  std::string id;
  std::string name;
  std::string description;
  std::string release_year;
  std::string publisher;
  std::uint32_t max_players = 0;
  std::string version;
  std::string genre;
  std::uint64_t size = 0;
  bool downloaded = false;
  bool installed = false;
  Availability availability = Availability::LocalOnly;
  std::optional<std::string> ovk_game_version;
  std::optional<std::string> local_version;
  std::uint32_t peer_count = 0;

  bool operator==(const Game&) const = default;
};

/// One file or folder of a game. `relative_path` begins with the game's folder; readers accept either slash.
struct GameFileDescription {
  std::string game_id;
  std::string relative_path;
  bool is_dir = false;
  std::uint64_t size = 0;

  /// Whether this is the game's root "version.ini" sentinel ("{game_id}/version.ini" after turning
  /// backslashes into slashes; case-sensitive).
  bool is_root_version_ini() const;

  bool operator==(const GameFileDescription&) const = default;
};

/// The catalogue map from game id to record.
struct GameDb {
  std::unordered_map<std::string, Game> games;

  /// Keyed by each record's id, in list order: a later record with the same id replaces an earlier one.
  static GameDb from_games(std::vector<Game> games);
};

/// All records sorted by `name` in ascending byte order (stable).
std::vector<const Game*> all_games_sorted(const GameDb& db);

// JSON. Readers throw `json::ParseError` through the reader (see json/reader.hpp).
void write_json(json::Writer& w, Availability availability);
void write_json(json::Writer& w, const Game& game);
void write_json(json::Writer& w, const GameFileDescription& file);
Availability read_availability(json::Reader& r);
Game read_game(json::Reader& r);
GameFileDescription read_game_file_description(json::Reader& r);

// Text forms for logs.
/// "{id}: {name}  ({size >> 20} MB)".
void append_text(std::string& out, const Game& game);
/// "{game_id}: [D|F] path:{relative_path} size:{size}".
void append_text(std::string& out, const GameFileDescription& file);
/// "[a, b]"; with `pretty`, "[\n    a,\n    b,\n]".
void append_list_text(std::string& out, std::span<const Game> games, bool pretty = false);
void append_list_text(std::string& out, std::span<const GameFileDescription> files, bool pretty = false);
std::string to_text(const Game& game);
std::string to_text(const GameFileDescription& file);

}  // namespace vessiq::db
