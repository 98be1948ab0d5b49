/*
 * Checks the catalogue reader against real SQLite files and the conversion of its rows into games.
 * Most `OvkRead` tests build a database in their own temporary folder with `make_db`, read it with
 * `read_ovk_games`, and compare the rows or the exact error text; one reads the catalogue from the
 * resource folder instead. The `OvkCatalogue` tests call the conversions directly and need no
 * file.
 */
#include "compat/catalogue_reader.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <set>

#include "log/capture.hpp"
#include "support/temp_dir.hpp"

namespace vessiq::compat {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Columns without declared types have no affinity, so every value keeps the storage class it is inserted
// with.
constexpr std::string_view kSchema =
    "CREATE TABLE genre (genre_id, genre_de);\n"
    "CREATE TABLE games (game_id, game_title, game_key, game_release, game_publisher, game_size,\n"
    "  game_readme_de, game_readme_en, game_readme_fr, game_maxplayers, game_master_req, game_version,\n"
    "  genre_id);\n"
    "INSERT INTO genre VALUES (1, 'Ego-Shooter'), (2, 'Rennspiel');\n";

// Makes a database with the `sqlite3` program, as the catalogue's own build does.
void make_db(const fs::path& path, std::string_view sql) {
  // The SQL goes in through standard input. `-bail` stops at the first failing statement with a
  // non-zero exit status, which the `pclose` check turns into a test failure. The path stands in
  // single quotes for the shell, so it must not contain one itself.
  FILE* pipe = ::popen(("'" SQLITE3_CLI "' -bail '" + path.string() + "'").c_str(), "w");
  // The ASSERT macros return without a value, so this helper has to be void. They leave only the
  // helper: the calling test runs on after a failure here.
  ASSERT_NE(pipe, nullptr);
  ASSERT_EQ(std::fwrite(sql.data(), 1, sql.size(), pipe), sql.size());
  ASSERT_EQ(::pclose(pipe), 0) << sql;
}

// The file name matters: the log message that the tests expect ends in "game.db".
fs::path db_with_games(const TempDir& dir, std::string_view inserts) {
  const auto path = dir / "game.db";
  make_db(path, std::string(kSchema) + std::string(inserts));
  return path;
}

// One full games row: id, title, key, release, publisher, size, readme de/en/fr, players, master_req,
// version, genre.
constexpr std::string_view kFullRow =
    "('quake', 'Quake', 'K-1', '1996', 'id', 1.5, 'Über', 'en', 'fr', 16, 2, '20240131', 1)";

// Pins the query by its length, its line count and both ends. The indentation is part of the text,
// so reformatting the constant fails here.
TEST(OvkRead, QueryIsTheFixedText) {
  EXPECT_EQ(kOvkGamesQuery.size(), 394u);
  EXPECT_EQ(std::count(kOvkGamesQuery.begin(), kOvkGamesQuery.end(), '\n'), 6);
  EXPECT_TRUE(kOvkGamesQuery.starts_with("SELECT\n            g.game_id,"));
  EXPECT_TRUE(kOvkGamesQuery.ends_with("\n         JOIN genre ge ON g.genre_id = ge.genre_id"));
}

// Each case is one row of `games`; it either decodes to `row` or fails the read with `error` in the text.
TEST(OvkRead, DecodesOneRowOrFailsTheRead) {
  // An empty `error` means that the read must succeed and give `row`; otherwise `row` is not
  // looked at.
  struct Case {
    std::string_view name;
    std::string_view values;
    std::string_view error;
    OvkGameRow row;
  };
  // The values follow the column order of `games`, while a row has the genre name before the
  // version. NULL reads as empty text or 0. Size and players are cast, so '12' and '8' pass as
  // text, but master_req is not, so '3' fails. The range cases sit one step outside: 4294967296 is
  // 2^32, one too many for unsigned 32 bits, and 2147483648 is 2^31, one too many for signed.
  // X'54FF' is "T" and a byte that UTF-8 does not use.
  const Case cases[] = {
      {"every field",
       kFullRow,
       "",
       {"quake", "Quake", "K-1", "1996", "id", 1.5, "Über", "en", "fr", 16, 2, "Ego-Shooter", "20240131"}},
      {"NULL everywhere but the genre",
       "(NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 2)",
       "",
       {"", "", "", "", "", 0.0, "", "", "", 0, 0, "Rennspiel", ""}},
      {"sizes and players are cast",
       "('a', 't', '', '', '', '12', '', '', '', '8', 0, '', 1)",
       "",
       {"a", "t", "", "", "", 12.0, "", "", "", 8, 0, "Ego-Shooter", ""}},
      {"a size that is no number casts to 0",
       "('a', 't', '', '', '', 'big', '', '', '', 1, 0, '', 1)",
       "",
       {"a", "t", "", "", "", 0.0, "", "", "", 1, 0, "Ego-Shooter", ""}},
      {"integer limits",
       "('a', 't', '', '', '', 0, '', '', '', 4294967295, -2147483648, '', 1)",
       "",
       {"a", "t", "", "", "", 0.0, "", "", "", 4294967295u, std::numeric_limits<std::int32_t>::min(),
        "Ego-Shooter", ""}},
      {"release stored as an integer",
       "('a', 't', '', 1998, '', 1, '', '', '', 1, 0, '', 1)",
       "error decoding column \"game_release\": expected TEXT, found INTEGER",
       {}},
      {"players below range",
       "('a', 't', '', '', '', 1, '', '', '', -1, 0, '', 1)",
       "error decoding column \"game_maxplayers\": -1 is out of range 0..=4294967295",
       {}},
      {"players above range",
       "('a', 't', '', '', '', 1, '', '', '', 4294967296, 0, '', 1)",
       "error decoding column \"game_maxplayers\": 4294967296 is out of range",
       {}},
      {"master_req stored as text",
       "('a', 't', '', '', '', 1, '', '', '', 1, '3', '', 1)",
       "error decoding column \"game_master_req\": expected INTEGER, found TEXT",
       {}},
      {"master_req above range",
       "('a', 't', '', '', '', 1, '', '', '', 1, 2147483648, '', 1)",
       "error decoding column \"game_master_req\": 2147483648 is out of range",
       {}},
      {"discarded text of another class",
       "('a', 't', '', '', '', 1, '', 1.5, '', 1, 0, '', 1)",
       "error decoding column \"game_readme_en\": expected TEXT, found REAL",
       {}},
      {"id stored as a blob",
       "(X'41', 't', '', '', '', 1, '', '', '', 1, 0, '', 1)",
       "error decoding column \"game_id\": expected TEXT, found BLOB",
       {}},
      {"title that is not UTF-8",
       "('a', CAST(X'54FF' AS TEXT), '', '', '', 1, '', '', '', 1, 0, '', 1)",
       "error decoding column \"game_title\": text is not valid UTF-8",
       {}},
      {"version stored as an integer",
       "('a', 't', '', '', '', 1, '', '', '', 1, 0, 20240131, 1)",
       "error decoding column \"game_version\": expected TEXT, found INTEGER",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case: the file name is the same each time, and CREATE TABLE would
    // fail on a database that already has the tables.
    TempDir dir;
    const auto rows =
        read_ovk_games(db_with_games(dir, "INSERT INTO games VALUES " + std::string(c.values) + ";"));
    if (c.error.empty()) {
      ASSERT_TRUE(rows) << rows.error().chain();
      ASSERT_EQ(rows->size(), 1u);
      EXPECT_EQ(rows->front(), c.row);
    } else {
      ASSERT_FALSE(rows);
      // A search and not an exact match, since some cases give only the start of the message.
      EXPECT_NE(rows.error().chain().find(c.error), std::string::npos) << rows.error().chain();
    }
  }
}

TEST(OvkRead, GenreOfAnotherClassFailsTheRead) {
  TempDir dir;
  const auto path = dir / "game.db";
  // Genre 3 has the integer 7 as its name. The row in `games` is sound, so the error can come only
  // from the joined column.
  make_db(path, std::string(kSchema) + "INSERT INTO genre VALUES (3, 7);\n" +
                    "INSERT INTO games VALUES ('a', 't', '', '', '', 1, '', '', '', 1, 0, '', 3);");
  const auto rows = read_ovk_games(path);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().chain(), "error decoding column \"genre_de\": expected TEXT, found INTEGER");
}

TEST(OvkRead, JoinsGenresSortsByTitleAndLogsRows) {
  TempDir dir;
  // Seven games go in and seven rows come out, but not the same ones: "orphan" names a genre that
  // does not exist and drops out of the join, while "ball" matches both rows of genre 4 and comes
  // twice.
  const auto path = db_with_games(dir,
                                  "INSERT INTO genre VALUES (4, 'Sport'), (4, 'Fußball');\n"
                                  "INSERT INTO games (game_id, game_title, genre_id) VALUES\n"
                                  "  ('z', 'Zeta', 1), ('orphan', 'Orphan', 9), ('b', 'beta', 2),\n"
                                  "  ('ae', 'Äther', 1), ('a2', 'Alpha', 1), ('a1', 'Alpha', 1),\n"
                                  "  ('ball', 'Ball', 4);");
  // Starts after the database is built, so the records compared below come from the read alone.
  log::ScopedCapture capture;
  const auto rows = read_ovk_games(path);
  ASSERT_TRUE(rows) << rows.error().chain();

  // Byte order: capitals before small letters, "Ä" after both; equal titles keep the query's order, which
  // for one genre is the order of insertion. The game of two genres comes twice, in an order SQLite picks.
  std::vector<std::string> ids;
  std::vector<std::string> ball_genres;
  for (const auto& row : *rows) {
    ids.push_back(row.game_id);
    if (row.game_id == "ball")
      ball_genres.push_back(row.genre_de);
  }
  // "a2" before "a1" shows that the title alone is compared and that equal titles are not
  // reordered by id.
  EXPECT_EQ(ids, (std::vector<std::string>{"a2", "a1", "ball", "ball", "z", "b", "ae"}));
  ASSERT_EQ(ball_genres.size(), 2u);
  // The two are compared with each other because their order is not fixed; naming one for each
  // position could fail by chance.
  EXPECT_NE(ball_genres[0], ball_genres[1]);

  const std::string target = "vessiq_compat::ovk";
  std::vector<log::CapturedRecord> expected{{log::Level::Info, target, "Found 7 games in game.db"}};
  // The records are compared in order: first the count, then one debug line per row in the sorted
  // order.
  for (const auto& row : *rows)
    expected.push_back({log::Level::Debug, target, row.game_id + ": " + row.game_title});
  EXPECT_EQ(capture.sink().records(), expected);

  // One record per id: the row that came later wins.
  const auto catalogue = ovk_catalogue(*rows);
  // Seven rows less the repeated "ball" make six games.
  EXPECT_EQ(catalogue.games.size(), 6u);
  // The second row's genre is expected, whichever of the two that was.
  EXPECT_EQ(catalogue.games.at("ball").genre, ball_genres[1]);
  EXPECT_FALSE(catalogue.games.contains("orphan"));
}

TEST(OvkRead, EmptyResultIsNoError) {
  TempDir dir;
  // The only game has no matching genre, so the join gives no rows although `games` is not empty.
  const auto path = db_with_games(dir, "INSERT INTO games (game_id, genre_id) VALUES ('orphan', 9);");
  log::ScopedCapture capture;
  const auto rows = read_ovk_games(path);
  ASSERT_TRUE(rows) << rows.error().chain();
  EXPECT_TRUE(rows->empty());
  EXPECT_TRUE(capture->contains(log::Level::Info, "vessiq_compat::ovk", "Found 0 games in game.db"));
}

// Reading must leave the folder as it was, on failure and on success. The steps share one folder,
// so the files made on the way all count in the final listing.
TEST(OvkRead, FailsWithoutCreatingOrChangingAnything) {
  TempDir dir;
  // A missing file stays missing.
  const auto missing = read_ovk_games(dir / "game.db");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain(), "unable to open database file");
  // SQLite's plain open call creates a missing database, which would leave an empty file here.
  EXPECT_TRUE(fs::is_empty(dir.path()));

  // Not a database, and a database without the tables.
  dir.write("text.db", "just some text that is long enough to be read as a page header .............");
  // The text does not begin with SQLite's header string, so the file is refused as a database.
  const auto text = read_ovk_games(dir / "text.db");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().chain(), "file is not a database");
  // This one is a proper database, so opening works and the query is what fails.
  make_db(dir / "other.db", "CREATE TABLE other (x);");
  const auto other = read_ovk_games(dir / "other.db");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().chain(), "no such table: games");

  // A read-only file is read and left exactly as it was, without journal files beside it.
  const auto path = dir / "game.db";
  make_db(path, std::string(kSchema) + "INSERT INTO games VALUES " + std::string(kFullRow) + ";");
  // Takes away every write bit. These bits do not hold back the superuser, so the comparisons of
  // content and time below count on their own.
  fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const auto before = testing::read_text(path);
  struct stat st_before {};
  ASSERT_EQ(::stat(path.c_str(), &st_before), 0);
  const auto rows = read_ovk_games(path);
  ASSERT_TRUE(rows) << rows.error().chain();
  EXPECT_EQ(rows->size(), 1u);
  struct stat st_after {};
  ASSERT_EQ(::stat(path.c_str(), &st_after), 0);
  EXPECT_EQ(testing::read_text(path), before);
  // Both parts of the time are needed: a rewrite within the same second would change only the
  // nanoseconds.
  EXPECT_EQ(st_after.st_mtim.tv_sec, st_before.st_mtim.tv_sec);
  EXPECT_EQ(st_after.st_mtim.tv_nsec, st_before.st_mtim.tv_nsec);
  // A journal, "-wal" or "-shm" file left beside the database would show up as an extra name.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    names.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"game.db", "other.db", "text.db"}));
}

// The demo catalogue that the build puts beside the program, with a cover picture for every game.
TEST(OvkRead, ShippedCatalogueDecodesWithPictures) {
  const fs::path resources = RESOURCE_DIR;
  const auto rows = read_ovk_games(resources / "game.db");
  ASSERT_TRUE(rows) << rows.error().chain();
  // A lower bound, so games can be added to the catalogue without a change here.
  EXPECT_GE(rows->size(), 6u);
  std::set<std::string> ids;
  std::set<std::string> genres;
  for (const auto& row : *rows) {
    ids.insert(row.game_id);
    genres.insert(row.genre_de);
    EXPECT_EQ(row.game_version.size(), 8u) << row.game_id;  // "version.ini" holds eight digits
    const auto picture = testing::read_text(resources / "assets" / (row.game_id + ".jpg"));
    // A JPEG file begins with the bytes FF D8 FF.
    EXPECT_TRUE(picture.starts_with("\xff\xd8\xff")) << row.game_id;
  }
  // A repeated id would make the set smaller than the list, as would a game that joins to two
  // genres.
  EXPECT_EQ(ids.size(), rows->size());
  EXPECT_GE(genres.size(), 5u);
}

TEST(OvkCatalogue, SizeInGibibytesBecomesBytes) {
  struct Case {
    double gibibytes;
    std::uint64_t bytes;
  };
  // One gibibyte is 2^30 bytes, and fractions of a byte are cut off: 0.000001 gives 1073.74 and so
  // 1073. Negative values and NaN give 0. 17179869184 is 2^34, which makes 2^64 bytes, one more
  // than fits, so the largest value stands in. The double just below it is 2^-19 smaller, which is
  // 2048 bytes less than 2^64.
  const Case cases[] = {
      {1.5, 1610612736},
      {0.000001, 1073},
      {0.1, 107374182},
      {0.0, 0},
      {-2.0, 0},
      {-0.0, 0},
      {std::nan(""), 0},
      {std::nextafter(17179869184.0, 0.0), 18446744073709549568u},  // just below 2^64 bytes
      {17179869184.0, std::numeric_limits<std::uint64_t>::max()},
      {std::numeric_limits<double>::infinity(), std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ovk_size_to_bytes(c.gibibytes), c.bytes) << c.gibibytes;
}

TEST(OvkCatalogue, RowBecomesAnUnknownLocalGame) {
  const OvkGameRow row{"quake", "Quake", "K-1", "1996", "id",          1.5,       "Über",
                       "en",    "fr",    16,    2,      "Ego-Shooter", "20240131"};
  // The key, the English and French texts and master_req have no counterpart here; the German text
  // becomes the description. The games are compared as a whole, so a field not set below must keep
  // its default in the result too.
  db::Game expected;
  expected.id = "quake";
  expected.name = "Quake";
  expected.description = "Über";
  expected.release_year = "1996";
  expected.publisher = "id";
  expected.max_players = 16;
  expected.version = "20240131";
  expected.genre = "Ego-Shooter";
  // 1.5 times 2^30, the same conversion as in the size test.
  expected.size = 1610612736;
  expected.availability = db::Availability::LocalOnly;
  EXPECT_EQ(ovk_row_to_game(row), expected);
}

}  // namespace
}  // namespace vessiq::compat
