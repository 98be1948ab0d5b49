/*
 * Pins the JSON form and the text form of the records that peers exchange. Values are written,
 * read back and printed, and tables of inputs fix which shapes the readers accept and the exact
 * error, with its position, for the others. A record can be read from an object with named fields
 * or from an array with the fields in order.
 */
#include "proto/records.hpp"

#include <gtest/gtest.h>

namespace vessiq::proto {
namespace {

// Puts success and failure into one column of a table. An "ok" row shows only that the input was
// accepted, not which values were read.
template <class F>
std::string result_text(std::string_view input, F read) {
  auto r = json::decode(input, read);
  return r ? "ok" : r.error().text();
}

// The hash is the largest 64-bit unsigned value, which a reader or writer going through a double
// would round.
constexpr std::string_view kSummary =
    R"({"id":"g","name":"G","size":1,"downloaded":true,"installed":false,"ovk_version":"20240101",)"
    R"("manifest_hash":18446744073709551615,"availability":"Ready"})";

// One value goes through writer, reader and text form. The JSON is compared byte for byte, so the
// order of the keys counts too.
TEST(GameSummary, WriteAndReadBack) {
  const GameSummary s{"g", "G", 1, true, false, "20240101", 18446744073709551615u, db::Availability::Ready};
  std::string out;
  json::Writer w(out);
  write_json(w, s);
  EXPECT_EQ(out, kSummary);
  EXPECT_EQ(json::decode(out, read_game_summary).value(), s);
  EXPECT_EQ(to_text(s),
            R"(GameSummary { id: "g", name: "G", size: 1, downloaded: true, installed: false, )"
            R"(ovk_version: Some("20240101"), manifest_hash: 18446744073709551615, availability: Ready })");
}

TEST(GameSummary, ReadRules) {
  struct Case {
    std::string_view input;
    std::string_view text;
  };
  // In an object ovk_version may be null or absent and unknown keys are skipped, but the hash and
  // the availability are required. An array goes by position, so the version needs its null:
  // without it the 2 at column 23 is taken for the version and refused. With seven elements the
  // error points at the closing bracket, column 29.
  const Case cases[] = {
      {R"({"id":"g","name":"G","size":1,"downloaded":true,"installed":false,"manifest_hash":2,"availability":"Ready"})",
       "ok"},
      {R"({"id":"g","name":"G","size":1,"downloaded":true,"installed":false,"ovk_version":null,"manifest_hash":2,"availability":"Ready","new":1})",
       "ok"},
      {R"({"id":"g","name":"G","size":1,"downloaded":true,"installed":false,"availability":"Ready"})",
       "missing field `manifest_hash` at line 1 column 89"},
      {R"({"id":"g","name":"G","size":1,"downloaded":true,"installed":false,"manifest_hash":2})",
       "missing field `availability` at line 1 column 84"},
      {R"(["g","G",1,true,false,null,2,"LocalOnly"])", "ok"},
      {R"(["g","G",1,true,false,2,"LocalOnly"])",
       "invalid type: integer `2`, expected a string at line 1 column 23"},
      {R"(["g","G",1,true,false,null,2])",
       "invalid length 7, expected struct GameSummary with 8 elements at line 1 column 29"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(result_text(c.input, read_game_summary), c.text) << c.input;
}

TEST(Hello, ReadRules) {
  const std::string lib = R"("library":{"library_rev":3,"games":[]})";
  struct Case {
    std::string input;
    std::string text;
  };
  const Case cases[] = {
      {R"({"peer_id":"p","proto_ver":4,"listen_addr":"[fe80::1%7]:4433",)" + lib + R"(,"features":[]})",
       "ok"},
      {R"({"peer_id":"p","proto_ver":4,"listen_addr":"1.2.3.4:5",)" + lib + "}",
       "missing field `features` at line 1 column 94"},
      {R"({"peer_id":"p","proto_ver":4,"listen_addr":"1.2.3.4",)" + lib + R"(,"features":[]})",
       "invalid socket address syntax at line 1 column 52"},
      {R"({"peer_id":"p","proto_ver":4,"listen_addr":5,)" + lib + R"(,"features":[]})",
       "invalid type: integer `5`, expected socket address at line 1 column 44"},
      {R"({"peer_id":"p","proto_ver":4294967296,"listen_addr":"1.2.3.4:5",)" + lib + R"(,"features":[]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 37"},
      {R"({"peer_id":"p","proto_ver":4,"listen_addr":"1.2.3.4:5",)" + lib + R"(,"features":"x"})",
       "invalid type: string \"x\", expected a sequence at line 1 column 108"},
      {R"(["p",4,"1.2.3.4:5",[3,[["g","G",1,true,false,null,2,"Ready"]]],["library-delta-v1"]])", "ok"},
      {R"(["p",4,"1.2.3.4:5"])",
       "invalid length 3, expected struct Hello with 5 elements at line 1 column 19"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(result_text(c.input, read_hello), c.text) << c.input;
  // The first input has its keys in the writer's order and no spaces, so writing the record must
  // give back the same bytes. The scope after the percent sign, 7, has to survive the trip as
  // well.
  const auto hello = json::decode(cases[0].input, read_hello).value();
  EXPECT_EQ(hello.listen_addr.scope_id, 7u);
  std::string out;
  json::Writer w(out);
  write_json(w, hello);
  EXPECT_EQ(out, cases[0].input);
  EXPECT_EQ(to_text(hello), R"(Hello { peer_id: "p", proto_ver: 4, listen_addr: [fe80::1%7]:4433, )"
                            R"(library: LibrarySnapshot { library_rev: 3, games: [] }, features: [] })");
}

// The reader accepts equal revisions and empty lists, so a delta that changes nothing is valid
// input. All three lists are present even when empty.
TEST(LibraryDelta, EmptyListsAndEqualRevisions) {
  const auto d =
      json::decode(R"({"from_rev":2,"to_rev":2,"added":[],"updated":[],"removed":[]})", read_library_delta);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (LibraryDelta{2, 2, {}, {}, {}}));
  EXPECT_EQ(to_text(LibraryDelta{1, 2, {}, {}, {"a\"b"}}),
            R"(LibraryDelta { from_rev: 1, to_rev: 2, added: [], updated: [], removed: ["a\"b"] })");
  // Removed games are given by id alone, so an element must be a string; the number is refused at
  // its own column, 61.
  EXPECT_EQ(
      result_text(R"({"from_rev":1,"to_rev":2,"added":[],"updated":[],"removed":[1]})", read_library_delta),
      "invalid type: integer `1`, expected a string at line 1 column 61");
}

}  // namespace
}  // namespace vessiq::proto
