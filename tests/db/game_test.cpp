/*
 * These tests pin down the text and JSON forms of games and game files, and how the game database
 * merges and sorts its entries. Reading is checked through exact error texts with their columns,
 * so the inputs are built from one shared prefix of known length. Writing is checked byte for byte
 * and then read back.
 */
#include "db/game.hpp"

#include <gtest/gtest.h>

namespace vessiq::db {
namespace {

Game game(std::string id, std::string name, std::uint64_t size = 0) {
  Game g;
  g.id = std::move(id);
  g.name = std::move(name);
  g.size = size;
  return g;
}

// Turns success into "ok", so that accepted and rejected inputs can share one table.
std::string game_result(std::string_view input) {
  auto r = json::decode(input, read_game);
  return r ? "ok" : r.error().text();
}

// Holds the mandatory keys except peer_count, without braces, so that each case can append its own
// keys. It is 126 characters long; changing it shifts the columns expected in ReadErrors.
constexpr std::string_view kRequired =
    R"("id":"g","name":"n","description":"d","release_year":"1999","publisher":"p","max_players":8,)"
    R"("version":"v","genre":"x","size":5)";

TEST(Game, DefaultsForAbsentKeys) {
  // The unknown key "extra" with its nested value has to be skipped without an error.
  const auto g =
      json::decode("{" + std::string(kRequired) + R"(,"peer_count":2,"extra":{"a":[1]}})", read_game);
  ASSERT_TRUE(g) << g.error().text();
  EXPECT_FALSE(g->downloaded);
  EXPECT_FALSE(g->installed);
  EXPECT_EQ(g->availability, Availability::LocalOnly);
  EXPECT_EQ(g->ovk_game_version, std::nullopt);
  EXPECT_EQ(g->peer_count, 2u);
}

TEST(Game, ReadErrors) {
  const std::string base = "{" + std::string(kRequired);
  struct Case {
    std::string input;
    std::string text;
  };
  // The opening brace and kRequired fill columns 1 to 127, so the closing brace of the first case
  // is column 128. A wrong type is reported at the end of the value: "downloaded" has its null in
  // columns 157 to 160. A bad start of an availability value is reported at its first character,
  // column 159. 4294967296 is one more than a u32 can hold. A game may also come as an array, but
  // then all 15 elements are required, including those that may be absent as keys.
  const Case cases[] = {
      {base + "}", "missing field `peer_count` at line 1 column 128"},
      {base + R"(,"peer_count":1,"availability":null})", "expected value at line 1 column 159"},
      {base + R"(,"peer_count":1,"availability":5})", "expected value at line 1 column 159"},
      {base + R"(,"peer_count":1,"availability":"Gone"})",
       "unknown variant `Gone`, expected `Ready` or `LocalOnly` at line 1 column 164"},
      {base + R"(,"peer_count":1,"availability":{"Ready":null}})", "ok"},
      {base + R"(,"peer_count":1,"downloaded":null})",
       "invalid type: null, expected a boolean at line 1 column 160"},
      {base + R"(,"peer_count":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 151"},
      {R"(["g","n","d","1999","p",8,"v","x",5,true,false,"Ready",null,"12345678",3])", "ok"},
      {R"(["g","n","d","1999","p",8,"v","x",5,true,false,"Ready",null,"12345678"])",
       "invalid length 14, expected struct Game with 15 elements at line 1 column 71"},
      {R"("g")", "invalid type: string \"g\", expected struct Game at line 1 column 3"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(game_result(c.input), c.text) << c.input;
}

TEST(Game, WritesAllKeysInFieldOrder) {
  Game g = game("g1", "Name", 3221225472);
  g.availability = Availability::Ready;
  g.ovk_game_version = "20240101";
  std::string out;
  json::Writer w(out);
  write_json(w, g);
  EXPECT_EQ(out,
            R"({"id":"g1","name":"Name","description":"","release_year":"","publisher":"","max_players":0,)"
            R"("version":"","genre":"","size":3221225472,"downloaded":false,"installed":false,)"
            R"("availability":"Ready","ovk_game_version":"20240101","local_version":null,"peer_count":0})");
  EXPECT_EQ(json::decode(out, read_game).value(), g);
}

// Sizes are divided by 1048576 and rounded down: 3221225472 gives 3072, and 1048575, one byte
// short of a megabyte, gives 0. The pretty list puts a comma after the last item too.
TEST(Game, TextForms) {
  EXPECT_EQ(to_text(game("g1", "Name", 3221225472)), "g1: Name  (3072 MB)");
  EXPECT_EQ(to_text(game("g1", "Name", 1048575)), "g1: Name  (0 MB)");
  EXPECT_EQ(to_text(GameFileDescription{"g", "g/a.bin", false, 5}), "g: [F] path:g/a.bin size:5");
  const std::vector<GameFileDescription> files{{"g", "g", true, 0}, {"g", "g/x", false, 1}};
  std::string list;
  append_list_text(list, files);
  EXPECT_EQ(list, "[g: [D] path:g size:0, g: [F] path:g/x size:1]");
  std::string pretty;
  append_list_text(pretty, files, true);
  EXPECT_EQ(pretty, "[\n    g: [D] path:g size:0,\n    g: [F] path:g/x size:1,\n]");
  std::string empty;
  append_list_text(empty, std::span<const Game>());
  EXPECT_EQ(empty, "[]");
}

TEST(GameFileDescription, RootVersionIni) {
  struct Case {
    std::string_view path;
    bool root;
  };
  // Both separators count, but the file name is case-sensitive and the first path component must
  // equal the game id in full, so "gg" doesn't match "g".
  const Case cases[] = {{"g\\version.ini", true},   {"g/version.ini", true},  {"g/Version.ini", false},
                        {"g/x/version.ini", false}, {"h/version.ini", false}, {"gg/version.ini", false}};
  for (const auto& c : cases) {
    EXPECT_EQ((GameFileDescription{"g", std::string(c.path), false, 8}.is_root_version_ini()), c.root)
        << c.path;
  }
}

TEST(GameFileDescription, ReadErrors) {
  const auto text = [](std::string_view in) {
    auto r = json::decode(in, read_game_file_description);
    return r ? "ok" : r.error().text();
  };
  EXPECT_EQ(text(R"(["g","g/a",false,1])"), "ok");
  EXPECT_EQ(text(R"(["g","g/a",false])"),
            "invalid length 3, expected struct GameFileDescription with 4 elements at line 1 column 17");
  // The array is complete after four elements, so the fifth, at column 20, is reported as trailing
  // text and not as a wrong length.
  EXPECT_EQ(text(R"(["g","g/a",false,1,2])"), "trailing characters at line 1 column 20");
  EXPECT_EQ(text(R"({"game_id":"g","relative_path":"p","is_dir":false})"),
            "missing field `size` at line 1 column 50");
}

TEST(GameDb, LaterDuplicateWinsAndSortIsByBytes) {
  const auto db =
      GameDb::from_games({game("a", "alpha"), game("b", "Zeta"), game("a", "alphabet"), game("c", "alpha")});
  ASSERT_EQ(db.games.size(), 3u);
  EXPECT_EQ(db.games.at("a").name, "alphabet");
  // Upper case sorts before lower case in byte order, which puts "Zeta" first, and "alpha" comes
  // before "alphabet" because it is a prefix of it.
  const auto sorted = all_games_sorted(db);
  ASSERT_EQ(sorted.size(), 3u);
  EXPECT_EQ(sorted[0]->name, "Zeta");
  EXPECT_EQ(sorted[1]->name, "alpha");
  EXPECT_EQ(sorted[2]->name, "alphabet");
  EXPECT_TRUE(all_games_sorted(GameDb{}).empty());
}

}  // namespace
}  // namespace vessiq::db
