/*
 * Reads the game rows of a SQLite database and turns them into catalogue records. read_ovk_games
 * opens the database, query_rows runs the fixed query, and decode_value fills each row through the
 * kColumns table, which ties a column name to a member and to the storage class it must have. Any
 * error ends the whole read, so no partial list comes out. ovk_row_to_game and ovk_catalogue are a
 * separate second step that needs no database.
 */
#include "compat/catalogue_reader.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <variant>

#include "log/log.hpp"
#include "util/utf8.hpp"

namespace vessiq::compat {

namespace {

constexpr std::string_view kTarget = "vessiq_compat::ovk";

using TextField = std::string OvkGameRow::*;
using RealField = double OvkGameRow::*;
// An integer member with its inclusive range. decode_value checks the range before it calls set,
// so the narrowing casts in the setters below cannot change a value.
struct IntField {
  std::int64_t min;
  std::int64_t max;
  void (*set)(OvkGameRow&, std::int64_t);
};
// The alternative held by field decides which storage class decode_value demands: TEXT, REAL or
// INTEGER. A new column needs an entry here and a column of the same name in kOvkGamesQuery.
struct Column {
  std::string_view name;
  std::variant<TextField, RealField, IntField> field;
};

constexpr IntField kMaxPlayers{0, std::numeric_limits<std::uint32_t>::max(),
                               [](OvkGameRow& r, std::int64_t v) { r.game_maxplayers = std::uint32_t(v); }};
constexpr IntField kMasterReq{std::numeric_limits<std::int32_t>::min(),
                              std::numeric_limits<std::int32_t>::max(),
                              [](OvkGameRow& r, std::int64_t v) { r.game_master_req = std::int32_t(v); }};

// The row's fields in declaration order, each with the column that fills it.
const std::array<Column, 13> kColumns{{
    {"game_id", &OvkGameRow::game_id},
    {"game_title", &OvkGameRow::game_title},
    {"game_key", &OvkGameRow::game_key},
    {"game_release", &OvkGameRow::game_release},
    {"game_publisher", &OvkGameRow::game_publisher},
    {"game_size", &OvkGameRow::game_size},
    {"game_readme_de", &OvkGameRow::game_readme_de},
    {"game_readme_en", &OvkGameRow::game_readme_en},
    {"game_readme_fr", &OvkGameRow::game_readme_fr},
    {"game_maxplayers", kMaxPlayers},
    {"game_master_req", kMasterReq},
    {"genre_de", &OvkGameRow::genre_de},
    {"game_version", &OvkGameRow::game_version},
}};

struct DbClose {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct StmtFinalize {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};

std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    default:
      return "NULL";
  }
}

Error column_error(std::string_view column, std::string_view what) {
  return Error(fmt::format("error decoding column \"{}\": {}", column, what));
}

// Decodes one value into the member that the column entry points to. Nothing is converted between
// storage classes: a number in a text column is an error that names the column and both classes.
Result<void> decode_value(sqlite3_stmt* stmt, int index, const Column& column, OvkGameRow& row) {
  const int type = sqlite3_column_type(stmt, index);
  if (type == SQLITE_NULL)
    return {};  // the row's defaults are the NULL values
  const auto mismatch = [&](std::string_view expected) {
    return fail(
        column_error(column.name, fmt::format("expected {}, found {}", expected, storage_class_name(type))));
  };
  if (const auto* text = std::get_if<TextField>(&column.field)) {
    if (type != SQLITE_TEXT)
      return mismatch("TEXT");
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
    // The length comes from SQLite and not from a terminator, so a zero byte inside the text is
    // kept. It is asked for after sqlite3_column_text, so it counts the bytes of the UTF-8 form.
    std::string value(bytes ? bytes : "", std::size_t(sqlite3_column_bytes(stmt, index)));
    if (!utf8::is_valid(value))
      return fail(column_error(column.name, "text is not valid UTF-8"));
    row.*(*text) = std::move(value);
  } else if (const auto* real = std::get_if<RealField>(&column.field)) {
    // An INTEGER is refused here too; the CAST of game_size in the query is what turns whole
    // numbers into REAL.
    if (type != SQLITE_FLOAT)
      return mismatch("REAL");
    row.*(*real) = sqlite3_column_double(stmt, index);
  } else {
    const auto& integer = std::get<IntField>(column.field);
    if (type != SQLITE_INTEGER)
      return mismatch("INTEGER");
    const std::int64_t value = sqlite3_column_int64(stmt, index);
    // For game_maxplayers, 4294967295 still passes, while -1 and 4294967296 fail.
    if (value < integer.min || value > integer.max)
      return fail(column_error(column.name,
                               fmt::format("{} is out of range {}..={}", value, integer.min, integer.max)));
    integer.set(row, value);
  }
  return {};
}

// Where each field's column sits in the result, found by name.
Result<std::array<int, kColumns.size()>> column_indexes(sqlite3_stmt* stmt) {
  std::array<int, kColumns.size()> indexes{};
  const int count = sqlite3_column_count(stmt);
  for (std::size_t i = 0; i < kColumns.size(); ++i) {
    // -1 means not found yet; it also keeps the inner loop going, so the first column of a
    // matching name wins.
    indexes[i] = -1;
    for (int c = 0; c < count && indexes[i] < 0; ++c) {
      const char* name = sqlite3_column_name(stmt, c);
      if (name != nullptr && kColumns[i].name == name)
        indexes[i] = c;
    }
    if (indexes[i] < 0)
      return fail("no column named \"{}\" in the result", kColumns[i].name);
  }
  return indexes;
}

// The statement is finalised on every return from here, which is before the caller's handle closes
// the database.
Result<std::vector<OvkGameRow>> query_rows(sqlite3* db) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, kOvkGamesQuery.data(), int(kOvkGamesQuery.size()), &raw, nullptr) != SQLITE_OK)
    return fail("{}", sqlite3_errmsg(db));
  const std::unique_ptr<sqlite3_stmt, StmtFinalize> stmt(raw);
  // Looked up once before the first step, so a missing column fails the read even when the query
  // has no rows.
  VESSIQ_TRY_ASSIGN(const auto indexes, column_indexes(stmt.get()));
  std::vector<OvkGameRow> rows;
  for (;;) {
    const int step = sqlite3_step(stmt.get());
    if (step == SQLITE_DONE)
      return rows;
    if (step != SQLITE_ROW)
      return fail("{}", sqlite3_errmsg(db));
    // The row is added first and decoded in place; if a value fails, the whole vector is dropped
    // with it.
    OvkGameRow& row = rows.emplace_back();
    for (std::size_t i = 0; i < kColumns.size(); ++i)
      VESSIQ_TRY(decode_value(stmt.get(), indexes[i], kColumns[i], row));
  }
}

}  // namespace

// The aliases after both CASTs keep the plain column names, which column_indexes needs. The inner
// join leaves out games whose genre_id has no match in genre.
const std::string_view kOvkGamesQuery =
    "SELECT\n"
    "            g.game_id, g.game_title, g.game_key, g.game_release,\n"
    "            g.game_publisher, CAST(g.game_size AS REAL) as game_size, g.game_readme_de,\n"
    "            g.game_readme_en, g.game_readme_fr, CAST(g.game_maxplayers AS INTEGER) as game_maxplayers,\n"
    "            g.game_master_req, ge.genre_de, g.game_version\n"
    "         FROM games g\n"
    "         JOIN genre ge ON g.genre_id = ge.genre_id";

Result<std::vector<OvkGameRow>> read_ovk_games(const std::filesystem::path& db_path) {
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  const std::unique_ptr<sqlite3, DbClose> db(raw);  // closed on every path, also after a failed open
  // SQLite gives no handle when it cannot allocate one; the message then comes from the result
  // code alone.
  if (opened != SQLITE_OK)
    return fail("{}", raw ? sqlite3_errmsg(raw) : sqlite3_errstr(opened));
  VESSIQ_TRY_ASSIGN(auto rows, query_rows(db.get()));

  // The query has no ORDER BY, so rows with equal titles keep the order in which SQLite returned
  // them.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const OvkGameRow& a, const OvkGameRow& b) { return a.game_title < b.game_title; });
  log::info(kTarget, "Found {} games in game.db", rows.size());
  for (const auto& row : rows)
    log::debug(kTarget, "{}: {}", row.game_id, row.game_title);
  return rows;
}

// For example, 1.5 gives 1610612736. The limits are tested before the cast because converting a
// double outside the range of the integer type is undefined behaviour.
std::uint64_t ovk_size_to_bytes(double gibibytes) {
  const double bytes = gibibytes * 1024.0 * 1024.0 * 1024.0;
  if (std::isnan(bytes) || bytes <= 0.0)
    return 0;
  // The largest 64-bit value has no exact double, so the comparison uses 2^64 itself, which has
  // one.
  if (bytes >= 18446744073709551616.0)  // 2^64
    return std::numeric_limits<std::uint64_t>::max();
  return std::uint64_t(bytes);
}

// The game key, the English and French readme texts and game_master_req are not carried over.
// Members not set here keep the defaults of db::Game.
db::Game ovk_row_to_game(const OvkGameRow& row) {
  db::Game game;
  game.id = row.game_id;
  game.name = row.game_title;
  game.description = row.game_readme_de;
  game.release_year = row.game_release;
  game.publisher = row.game_publisher;
  game.max_players = row.game_maxplayers;
  game.version = row.game_version;
  game.genre = row.genre_de;
  game.size = ovk_size_to_bytes(row.game_size);
  game.availability = db::Availability::LocalOnly;
  return game;
}

db::GameDb ovk_catalogue(const std::vector<OvkGameRow>& rows) {
  std::vector<db::Game> games;
  games.reserve(rows.size());
  std::transform(rows.begin(), rows.end(), std::back_inserter(games), ovk_row_to_game);
  return db::GameDb::from_games(std::move(games));
}

}  // namespace vessiq::compat
