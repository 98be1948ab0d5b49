/*
 * Pins down the install intent, the small JSON record kept per game id under the state folder.
 * Some tests go through the encoder or a full write and compare exact text; the others put
 * hand-made files on disk and check what the reader makes of them. The reader hands back a usable
 * intent whatever it finds, so what tells the cases apart is the returned state and the captured
 * log. Each capture has to be opened before the read whose records it should hold.
 */
#include <gtest/gtest.h>

#include "support/install_test_support.hpp"

namespace vessiq::install_test {
namespace {

using IntentTest = InstallTest;

// The id holds a quote and a backslash, the two characters that JSON must escape, though both are
// legal in a POSIX folder name.
TEST_F(IntentTest, WrittenFileIsByteExactPrettyJson) {
  const std::string id = "we\"ird\\id";
  install::InstallIntent intent{1, id, 1700000000, InstallIntentState::Installing, std::nullopt};
  ASSERT_TRUE(run(install::write_install_intent(state_dir(), id, intent)));
  // Two-space indentation, this key order, an explicit null for the absent version and no final
  // line break are all part of the expected bytes.
  const std::string golden =
      "{\n"
      "  \"schema_version\": 1,\n"
      "  \"id\": \"we\\\"ird\\\\id\",\n"
      "  \"recorded_at\": 1700000000,\n"
      "  \"state\": \"Installing\",\n"
      "  \"ovk_version\": null\n"
      "}";
  // The raw id names the folder; escaping belongs to the JSON text only.
  EXPECT_EQ(testing::read_text(state_dir() / "games" / id / "install_intent.json"), golden);
  // The escaped id reads back unchanged.
  EXPECT_EQ(run(install::read_install_intent(state_dir(), id)), intent);
}

// A version made of digits must keep its quotes, because a number in its place would be another
// JSON type.
TEST_F(IntentTest, VersionIsWrittenAsString) {
  install::InstallIntent intent{1, "g", 5, InstallIntentState::Updating, "20240101"};
  EXPECT_EQ(
      *install::encode_install_intent(intent),
      "{\n  \"schema_version\": 1,\n  \"id\": \"g\",\n  \"recorded_at\": 5,\n  \"state\": \"Updating\",\n"
      "  \"ovk_version\": \"20240101\"\n}");
}

// The second write finds a file already there and must replace it whole, with the ".tmp" sibling
// gone afterwards.
TEST_F(IntentTest, SecondWriteReplacesTheRecordAndLeavesNoTemporaryFile) {
  write_intent("g", InstallIntentState::Installing, "1");
  write_intent("g", InstallIntentState::None, "1");
  EXPECT_EQ(intent_state(), "None");
  EXPECT_FALSE(fs::exists(install::install_intent_tmp_path(state_dir(), "g")));
  // The path is spelled out because the absence check above would also pass if the helper named
  // some unrelated path.
  EXPECT_EQ(install::install_intent_tmp_path(state_dir(), "g"),
            state_dir() / "games" / "g" / "install_intent.json.tmp");
}

TEST_F(IntentTest, ClockBefore1970GivesZero) {
  using std::chrono::system_clock;
  // A time before the epoch becomes 0 and must not wrap round to a huge unsigned number.
  EXPECT_EQ(install::unix_seconds(system_clock::time_point(std::chrono::seconds(-5))), 0u);
  EXPECT_EQ(install::unix_seconds(system_clock::time_point(std::chrono::milliseconds(-500))), 0u);
  // Fractions are cut, not rounded: 1999 ms gives 1.
  EXPECT_EQ(install::unix_seconds(system_clock::time_point(std::chrono::milliseconds(1999))), 1u);
  // The clock is read once inside make and once here, so the times may differ slightly; 2 seconds
  // of slack covers that.
  const auto made = install::InstallIntent::make("g", InstallIntentState::None, std::nullopt);
  EXPECT_EQ(made.schema_version, 1u);
  EXPECT_NEAR(static_cast<double>(made.recorded_at),
              static_cast<double>(install::unix_seconds(system_clock::now())), 2);
}

// Each file that cannot be used counts as state None and stays byte for byte as it was.
TEST_F(IntentTest, ReaderTable) {
  // The expected id is not a column, since the reader must return the requested "g" for each row.
  struct Case {
    const char* name;
    std::string text;
    InstallIntentState state;
    std::optional<std::string> version;
    const char* warning;  // a fragment of the WARN text; empty when nothing is logged
  };
  // The braces are left out so that a row can put further keys before or after these three.
  const std::string body = R"("schema_version": 1, "id": "g", "recorded_at": 7)";
  // The first three rows are usable files; the rest must fall back to None. In "schema out of
  // range", 4294967297 is 2^32 + 1, which would turn into a valid 1 if it were cut to 32 bits, so
  // it has to be refused rather than narrowed. "foreign id" differs from "g" only in case, which
  // shows that ids are compared exactly.
  const std::vector<Case> cases = {
      {"valid", "{" + body + R"(, "state": "Installing", "ovk_version": "12345678"})",
       InstallIntentState::Installing, "12345678", ""},
      {"keys in any order, white space around", "\r\n\t {\"state\": \"Updating\", " + body + "} \n",
       InstallIntentState::Updating, std::nullopt, ""},
      {"unknown key skipped", "{" + body + R"(, "extra": {"deep": [1, 2]}, "state": "Uninstalling"})",
       InstallIntentState::Uninstalling, std::nullopt, ""},
      {"duplicate key", "{" + body + R"(, "state": "Installing", "id": "g"})", InstallIntentState::None,
       std::nullopt, "Ignoring corrupt install intent"},
      {"trailing value", "{" + body + R"(, "state": "Installing"} {})", InstallIntentState::None,
       std::nullopt, "trailing characters"},
      {"trailing text", "{" + body + R"(, "state": "Installing"}x)", InstallIntentState::None, std::nullopt,
       "Ignoring corrupt install intent"},
      {"schema 2", R"({"schema_version": 2, "id": "g", "recorded_at": 7, "state": "Installing"})",
       InstallIntentState::None, std::nullopt, "with schema 2 for id g"},
      {"schema out of range",
       R"({"schema_version": 4294967297, "id": "g", "recorded_at": 7, "state": "None"})",
       InstallIntentState::None, std::nullopt, "Ignoring corrupt install intent"},
      {"negative time", R"({"schema_version": 1, "id": "g", "recorded_at": -1, "state": "None"})",
       InstallIntentState::None, std::nullopt, "Ignoring corrupt install intent"},
      {"unknown state", "{" + body + R"(, "state": "Paused"})", InstallIntentState::None, std::nullopt,
       "unknown variant"},
      {"state of wrong type", "{" + body + R"(, "state": 1})", InstallIntentState::None, std::nullopt,
       "Ignoring corrupt install intent"},
      {"missing state", "{" + body + "}", InstallIntentState::None, std::nullopt, "missing field `state`"},
      {"foreign id", R"({"schema_version": 1, "id": "G", "recorded_at": 7, "state": "Installing"})",
       InstallIntentState::None, std::nullopt, "with schema 1 for id G"},
      {"array form", R"([1, "g", 7, "Installing", null])", InstallIntentState::None, std::nullopt,
       "Ignoring corrupt install intent"},
      {"empty file", "", InstallIntentState::None, std::nullopt, "Ignoring corrupt install intent"},
      {"not UTF-8", "{" + body + ", \"state\": \"None\", \"x\": \"\xff\"}", InstallIntentState::None,
       std::nullopt, "Failed to read install intent"},
  };
  // The folder is made by hand because an ofstream does not create missing parents.
  const auto path = install::install_intent_path(state_dir(), "g");
  fs::create_directories(path.parent_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The unnamed stream closes at the end of this statement, so the text is on disk before the
    // reader opens the file.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
    // A new capture for each row keeps the warning of an earlier row out of the count below.
    log::ScopedCapture capture;
    const auto intent = run(install::read_install_intent(state_dir(), "g"));
    EXPECT_EQ(intent.state, c.state);
    EXPECT_EQ(intent.ovk_version, c.version);
    EXPECT_EQ(intent.id, "g");
    // Reading must neither repair nor delete a file that it rejects.
    EXPECT_EQ(testing::read_text(path), c.text);
    const auto records = capture.sink().records();
    if (*c.warning == '\0') {
      EXPECT_TRUE(records.empty());
    } else {
      // ASSERT rather than EXPECT, because records[0] below needs an element; a failure here ends
      // the whole table.
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].level, log::Level::Warn);
      EXPECT_EQ(records[0].target, "vessiq_peer::install::intent");
      EXPECT_NE(records[0].message.find(c.warning), std::string::npos) << records[0].message;
      EXPECT_NE(records[0].message.find(path.string()), std::string::npos) << records[0].message;
    }
  }
}

// Absence is the normal state of a game with no recorded intent, so it stays silent, unlike the
// empty file in the table, which warns.
TEST_F(IntentTest, MissingFileIsNoneWithoutLog) {
  log::ScopedCapture capture;
  const auto intent = run(install::read_install_intent(state_dir(), "g"));
  EXPECT_EQ(intent.state, InstallIntentState::None);
  EXPECT_TRUE(capture.sink().records().empty());
  // A read must not create folders as a side effect.
  EXPECT_FALSE(fs::exists(state_dir() / "games"));
}

// Schema and id are both wrong here, and a single message has to name both together with the path.
TEST_F(IntentTest, ForeignIntentMessageNamesSchemaAndId) {
  const auto path = install::install_intent_path(state_dir(), "g");
  fs::create_directories(path.parent_path());
  std::ofstream(path) << R"({"schema_version": 2, "id": "other", "recorded_at": 7, "state": "Installing"})";
  log::ScopedCapture capture;
  run(install::read_install_intent(state_dir(), "g"));
  EXPECT_TRUE(
      capture->contains(log::Level::Warn, "vessiq_peer::install::intent",
                        fmt::format("Ignoring install intent {} with schema 2 for id other", path.string())));
}

}  // namespace
}  // namespace vessiq::install_test
