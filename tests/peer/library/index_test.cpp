/*
 * Pins down how the library index is written to JSON and read back. Saving goes through a
 * temporary file beside the index, which is then renamed over it; loading first clears a leftover
 * temporary file, then reads and parses. Loading does not return an error: a missing file gives
 * the empty index silently, and a broken one gives it with a warning, so the log is the only place
 * where the two differ. The tests therefore capture the log around the load and compare records as
 * well as values.
 */
#include "peer/library/index.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "log/capture.hpp"
#include "platform/fs.hpp"
#include "support/temp_dir.hpp"

namespace vessiq::peer::library {
namespace {

using testing::read_text;
using testing::TempDir;
namespace stdfs = std::filesystem;

constexpr std::string_view kTarget = "vessiq_peer::local_games";

// Values that are easy to lose on the way through JSON: a name with quotes and a two-byte
// character, a hash of UINT64_MAX that a double could not hold exactly, and an archive without a
// time, which must come back as absent rather than 0.
LibraryIndex sample() {
  LibraryIndex index;
  index.revision = 42;
  GameIndexEntry entry;
  entry.summary.id = "g";
  entry.summary.name = "G \"quoted\" \xc3\xa9";
  entry.summary.size = 17;
  entry.summary.downloaded = true;
  entry.summary.ovk_version = "20240101";
  entry.summary.manifest_hash = UINT64_MAX;
  entry.fingerprint.ovk_files = {{"a.ovk", 3, 1700000000}, {"b.ovk", 4, std::nullopt}};
  entry.fingerprint.version_mtime = 5;
  entry.fingerprint.version_contents = "20240101";
  entry.fingerprint.local_dir_present = true;
  index.games["g"] = entry;
  return index;
}

TEST(LibraryIndex, EmptyIndexIsWrittenByteExact) {
  TempDir dir;
  const auto path = library_index_path(dir.path());
  // The parent folder does not exist yet in a fresh temporary directory, so saving has to make it.
  ASSERT_TRUE(save_library_index_blocking(path, LibraryIndex{}));  // creates local_library
  // The empty object stays on one line and no newline follows the last brace.
  EXPECT_EQ(read_text(path), "{\n  \"revision\": 0,\n  \"games\": {}\n}");
  EXPECT_FALSE(stdfs::exists(stdfs::path(path.string() + ".tmp")));
}

// Fixes member order, two-space indentation and the rule that an absent optional is written as
// null instead of being omitted. The entry sets neither the hash nor the availability, so the text
// also shows their defaults, 0 and "Ready".
TEST(LibraryIndex, PrettyLayoutOfAnEntry) {
  LibraryIndex index;
  index.revision = 1;
  GameIndexEntry entry;
  entry.summary.id = "g";
  entry.summary.name = "g";
  entry.fingerprint.ovk_files = {{"a.ovk", 3, 9}};
  index.games["g"] = entry;
  EXPECT_EQ(serialize_library_index(index),
            "{\n"
            "  \"revision\": 1,\n"
            "  \"games\": {\n"
            "    \"g\": {\n"
            "      \"summary\": {\n"
            "        \"id\": \"g\",\n"
            "        \"name\": \"g\",\n"
            "        \"size\": 0,\n"
            "        \"downloaded\": false,\n"
            "        \"installed\": false,\n"
            "        \"ovk_version\": null,\n"
            "        \"manifest_hash\": 0,\n"
            "        \"availability\": \"Ready\"\n"
            "      },\n"
            "      \"fingerprint\": {\n"
            "        \"ovk_files\": [\n"
            "          {\n"
            "            \"name\": \"a.ovk\",\n"
            "            \"size\": 3,\n"
            "            \"mtime\": 9\n"
            "          }\n"
            "        ],\n"
            "        \"version_mtime\": null,\n"
            "        \"version_contents\": null,\n"
            "        \"local_dir_present\": false\n"
            "      }\n"
            "    }\n"
            "  }\n"
            "}");
}

TEST(LibraryIndex, RoundTrip) {
  TempDir dir;
  const auto path = library_index_path(dir.path());
  ASSERT_TRUE(save_library_index_blocking(path, sample()));
  // The capture starts after the save, so the empty record list speaks for the load alone.
  log::ScopedCapture capture;
  EXPECT_EQ(load_library_index_blocking(path), sample());
  EXPECT_TRUE(capture.sink().records().empty());
}

TEST(LibraryIndex, MissingFileIsTheEmptyIndexSilently) {
  TempDir dir;
  log::ScopedCapture capture;
  EXPECT_EQ(load_library_index_blocking(library_index_path(dir.path())), LibraryIndex{});
  EXPECT_TRUE(capture.sink().records().empty());
}

// Damage anywhere rejects the whole file: one bad game entry also costs the revision and the other
// games. Exactly one warning is expected, so a failure must not be logged at two levels of the
// call.
TEST(LibraryIndex, BrokenFilesLoadAsTheEmptyIndexWithOneWarning) {
  // The closing braces balance, so the text is valid JSON and fails only for the absent flag. The
  // optional fingerprint fields may be missing, but local_dir_present may not.
  const std::string good_entry =
      R"({"summary":{"id":"g","name":"g","size":0,"downloaded":false,"installed":false,"ovk_version":null,)"
      R"("manifest_hash":0,"availability":"Ready"},"fingerprint":{"ovk_files":[],"version_mtime":null,)"
      R"("version_contents":null}})";  // lacks local_dir_present
  // Numbers must be plain non-negative integers that fit 64 bits: 18446744073709551616 is
  // UINT64_MAX + 1, and 1e3 is refused although its value is whole. The array form needs exactly
  // two elements, so both "[5]" and "[5, {}, 1]" fail. In the ovk_files row the summary is a valid
  // array form, which leaves the fingerprint as the cause.
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"empty file", ""},
      {"byte-order mark", "\xEF\xBB\xBF{\"revision\":0,\"games\":{}}"},
      {"negative revision", R"({"revision":-1,"games":{}})"},
      {"fraction", R"({"revision":1.5,"games":{}})"},
      {"exponent", R"({"revision":1e3,"games":{}})"},
      {"string revision", R"({"revision":"1","games":{}})"},
      {"null revision", R"({"revision":null,"games":{}})"},
      {"too large", R"({"revision":18446744073709551616,"games":{}})"},
      {"games as array", R"({"revision":0,"games":[]})"},
      {"revision twice", R"({"revision":0,"revision":1,"games":{}})"},
      {"missing games", R"({"revision":0})"},
      {"trailing text", R"({"revision":0,"games":{}} x)"},
      {"short array form", "[5]"},
      {"long array form", "[5, {}, 1]"},
      {"fingerprint lacks local_dir_present", R"({"revision":0,"games":{"g":)" + good_entry + "}}"},
      {"ovk_files not an array",
       R"({"revision":0,"games":{"g":{"summary":["g","g",0,false,false,null,0,"Ready"],)"
       R"("fingerprint":{"ovk_files":{},"local_dir_present":false}}}})"},
      {"not UTF-8", "{\"revision\":0,\"games\":{\"\xff\":1}}"},
      {"truncated", R"({"revision":0,"games":{)"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto path = library_index_path(dir.path());
    dir.write("local_library/index.json", c.content);
    log::ScopedCapture capture;
    EXPECT_EQ(load_library_index_blocking(path), LibraryIndex{}) << c.name;
    const auto records = capture.sink().records();
    // Must be fatal, because the checks below index records[0].
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_EQ(records[0].level, log::Level::Warn) << c.name;
    EXPECT_EQ(records[0].target, kTarget) << c.name;
    // Either prefix is accepted, since the table mixes contents that may fail while being read as
    // text with contents that fail in the parser.
    EXPECT_TRUE(records[0].message.starts_with("Failed to parse library index " + path.string() + ": ") ||
                records[0].message.starts_with("Failed to read library index " + path.string() + ": "))
        << c.name << ": " << records[0].message;
  }
}

TEST(LibraryIndex, ParseFailureNamesLineAndColumn) {
  TempDir dir;
  const auto path = dir.write("index.json", "{\n  \"revision\": x\n}");
  log::ScopedCapture capture;
  load_library_index_blocking(path);
  EXPECT_TRUE(capture.sink().contains(
      log::Level::Warn, kTarget,
      "Failed to parse library index " + path.string() + ": expected value at line 2 column 15"));
}

// Calls the parser directly, so that a failing row can print the parse error instead of turning
// into an empty index. A structure may be an object or an array of its members in order; the last
// row even mixes both forms within one ovk_files list and leaves out the second archive's time.
TEST(LibraryIndex, TolerantForms) {
  struct Case {
    const char* name;
    std::string content;
    std::uint64_t revision;
    std::size_t games;
  };
  const Case cases[] = {
      {"array form", "[5, {}]", 5, 0},
      {"unknown member skipped", R"({"extra":{"a":[1,2]},"revision":3,"games":{}})", 3, 0},
      {"members in any order", R"({"games":{},"revision":4})", 4, 0},
      {"trailing white space", "{\"revision\":2,\"games\":{}} \n\t\r\n", 2, 0},
      {"optional fingerprint fields absent",
       R"({"revision":1,"games":{"g":{"summary":{"id":"g","name":"g","size":0,"downloaded":false,)"
       R"("installed":false,"manifest_hash":0,"availability":"Ready"},)"
       R"("fingerprint":{"ovk_files":[["a.ovk",1,null],{"name":"b.ovk","size":2}],"local_dir_present":true}}}})",
       1, 1},
  };
  for (const auto& c : cases) {
    const auto index = parse_library_index(c.content);
    ASSERT_TRUE(index) << c.name << ": " << index.error().text();
    EXPECT_EQ(index->revision, c.revision) << c.name;
    EXPECT_EQ(index->games.size(), c.games) << c.name;
  }
}

// A repeated game id is tolerated and the last one wins, unlike a repeated "revision", which makes
// the file broken.
TEST(LibraryIndex, RepeatedGameIdKeepsTheLaterEntry) {
  const std::string entry = R"({"summary":["g","NAME",0,false,false,null,0,"Ready"],)"
                            R"("fingerprint":[[],null,null,false]})";
  std::string later = entry;
  // Only the name differs between the two entries, so the final check can tell which one was kept.
  later.replace(later.find("NAME"), 4, "LATER");
  const auto index =
      parse_library_index(R"({"revision":0,"games":{"g":)" + entry + R"(,"g":)" + later + "}}");
  ASSERT_TRUE(index) << index.error().text();
  EXPECT_EQ(index->games.at("g").summary.name, "LATER");
}

TEST(LibraryIndex, StaleTempFileIsRemovedFirst) {
  TempDir dir;
  const auto path = library_index_path(dir.path());
  ASSERT_TRUE(save_library_index_blocking(path, sample()));
  // Written after the save, because the save uses this same name for its own temporary file and
  // would not leave it in place.
  const auto temp = dir.write("local_library/index.json.tmp", "half written");
  log::ScopedCapture capture;
  EXPECT_EQ(load_library_index_blocking(path), sample());
  EXPECT_FALSE(stdfs::exists(temp));
  EXPECT_TRUE(capture.sink().contains(log::Level::Debug, kTarget,
                                      "Removed stale library index temp file " + temp.string()));
}

// The cleanup removes files only, so even an empty folder under the temporary name stays. That
// failure is logged and does not stop the load.
TEST(LibraryIndex, TempFolderCannotBeRemovedButTheIndexIsRead) {
  TempDir dir;
  const auto path = library_index_path(dir.path());
  // The save must come before the folder is created, since a folder in that place makes saving
  // fail.
  ASSERT_TRUE(save_library_index_blocking(path, sample()));
  stdfs::create_directories(dir / "local_library/index.json.tmp");
  log::ScopedCapture capture;
  EXPECT_EQ(load_library_index_blocking(path), sample());
  EXPECT_TRUE(capture.sink().contains_text("Failed to remove stale library index temp file " +
                                           (dir / "local_library/index.json.tmp").string() + ": "));
}

TEST(LibraryIndex, FailedSaveKeepsTheOldFile) {
  TempDir dir;
  const auto path = library_index_path(dir.path());
  ASSERT_TRUE(save_library_index_blocking(path, sample()));
  const std::string before = read_text(path);
  // A folder where index.json.tmp must be created makes the save fail before the rename.
  stdfs::create_directories(dir / "local_library/index.json.tmp");
  const auto saved = save_library_index_blocking(path, LibraryIndex{});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().chain(), "Is a directory");
  // The index is touched only by the final rename, so a save that fails earlier leaves the old
  // bytes intact.
  EXPECT_EQ(read_text(path), before);
}

// The suffix is appended to the full file name and replaces no extension: index.json becomes
// index.json.tmp, not index.tmp. Staying in the same folder lets the rename replace the index in
// one step.
TEST(LibraryIndex, TempPathRule) {
  EXPECT_EQ(platform::temp_path_for("/s/index.json"), "/s/index.json.tmp");
  EXPECT_EQ(platform::temp_path_for("/s/readme"), "/s/readme.tmp");
  EXPECT_EQ(platform::temp_path_for("/s/a.tar.gz"), "/s/a.tar.gz.tmp");
  EXPECT_EQ(platform::temp_path_for("/s/.name"), "/s/.name.tmp");
}

}  // namespace
}  // namespace vessiq::peer::library
