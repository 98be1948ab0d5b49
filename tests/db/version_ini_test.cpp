/*
 * These tests check how the version of a game is read from version.ini in its directory. The outer
 * result tells whether reading worked and the inner optional whether a version was found, so a
 * missing file and malformed content are both successes without a version. Only malformed content
 * is logged.
 */
#include "db/version_ini.hpp"

#include <gtest/gtest.h>

#include "log/capture.hpp"
#include "support/temp_dir.hpp"

namespace vessiq::db {
namespace {

TEST(VersionIni, Contents) {
  struct Case {
    std::string content;
    std::optional<std::string> version;
    std::string warned;  // the second value of the WARN line; "-" for no line
  };
  // After trimming, exactly eight ASCII digits must remain. The third case shows that trimming
  // isn't limited to ASCII blanks, while the leading bytes of the last case stay and spoil the
  // version. Some literals are split because a hex escape would otherwise swallow the digits that
  // follow it.
  const Case cases[] = {
      {"20240131\n", "20240131", "-"},
      {" \t20240131  ", "20240131", "-"},
      {"\xC2\xA0"
       "20240131\xE3\x80\x80",
       "20240131", "-"},
      {"2024013", std::nullopt, "2024013"},
      {"202401311", std::nullopt, "202401311"},
      {"2024-131", std::nullopt, "2024-131"},
      {"\xEF\xBC\x92\xEF\xBC\x90\xEF\xBC\x92\xEF\xBC\x94\xEF\xBC\x90\xEF\xBC\x91\xEF\xBC\x93\xEF\xBC\x91",
       std::nullopt,
       "\xEF\xBC\x92\xEF\xBC\x90\xEF\xBC\x92\xEF\xBC\x94\xEF\xBC\x90\xEF\xBC\x91\xEF\xBC\x93\xEF\xBC\x91"},
      {"", std::nullopt, ""},
      {"\xEF\xBB\xBF"
       "20240131",
       std::nullopt,
       "\xEF\xBB\xBF"
       "20240131"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const auto file = dir.write("g/version.ini", c.content);
    log::ScopedCapture capture;
    const auto result = read_version_ini(dir / "g");
    ASSERT_TRUE(result) << c.content;
    EXPECT_EQ(*result, c.version) << c.content;
    const auto records = capture->records();
    if (c.warned == "-") {
      EXPECT_TRUE(records.empty()) << c.content;
    } else {
      ASSERT_EQ(records.size(), 1u) << c.content;
      EXPECT_EQ(records[0],
                (log::CapturedRecord{log::Level::Warn, "vessiq_db::db",
                                     "Invalid version format in " + file.string() + ": " + c.warned}));
    }
  }
}

TEST(VersionIni, MissingFileIsNoVersionWithoutLog) {
  testing::TempDir dir;
  log::ScopedCapture capture;
  const auto result = read_version_ini(dir / "g");
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, std::nullopt);
  EXPECT_TRUE(capture->records().empty());
}

TEST(VersionIni, UnreadableFileFails) {
  testing::TempDir dir;
  // A directory in place of the file makes the read fail, which must not be taken for a missing
  // file.
  std::filesystem::create_directories(dir / "a" / "version.ini");
  EXPECT_FALSE(read_version_ini(dir / "a"));
  dir.write("b/version.ini",
            "2024\xff"
            "0131");
  const auto bad = read_version_ini(dir / "b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace vessiq::db
