#pragma once

// The catalogue reader: the games of the SQLite database "game.db", read with one fixed query, and their
// conversion into catalogue records. The database is only ever opened read-only; nothing creates or writes
// it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "db/game.hpp"
#include "util/error.hpp"

namespace vessiq::compat {

/// The query that the reader sends, byte for byte.
extern const std::string_view kOvkGamesQuery;

/// One result row of the query, decoded by column name. SQL NULL gives the empty text, 0.0 or 0.
struct OvkGameRow {
  std::string game_id;
  std::string game_title;
  std::string game_key;
  std::string game_release;
  std::string game_publisher;
  double game_size = 0.0;  // gibibytes
  std::string game_readme_de;
  std::string game_readme_en;
  std::string game_readme_fr;
  std::uint32_t game_maxplayers = 0;
  std::int32_t game_master_req = 0;
  std::string genre_de;
  std::string game_version;

  bool operator==(const OvkGameRow&) const = default;
};

/// Opens `db_path` read-only (a missing file is an error and is not created), runs the query and decodes
/// every row. A value of the wrong storage class, text that is not UTF-8 or an integer out of its field's
/// range fails the whole read. The rows come back sorted by `game_title` (byte order, stable). Blocks: run it
/// on a blocking pool. Logs the count at info level and each row at debug level, target `vessiq_compat::ovk`.
Result<std::vector<OvkGameRow>> read_ovk_games(const std::filesystem::path& db_path);

/// A size in gibibytes as bytes: multiplied by 1024 three times, truncated; negative and NaN give 0, and
/// 2^64 or more gives the largest value.
std::uint64_t ovk_size_to_bytes(double gibibytes);

/// The catalogue record of a row: not downloaded, not installed, `LocalOnly`, no versions, no peers.
db::Game ovk_row_to_game(const OvkGameRow& row);

/// The catalogue of the rows in their order; of two rows with one id the later one stays.
db::GameDb ovk_catalogue(const std::vector<OvkGameRow>& rows);

}  // namespace vessiq::compat
