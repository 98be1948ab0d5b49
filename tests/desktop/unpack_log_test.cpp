/*
 * Checks the life of the unpack log: loading it from the state directory, recording entries, and
 * telling the windows about changes. record_unpack_log updates the list in memory, tries to save
 * it and sends an event; get_unpack_logs returns the list, and load_unpack_logs reads the file
 * back. The last tests run setup_app, which makes the state directory, loads the stored log and
 * forwards peer events.
 */
#include "desktop/unpack_log.hpp"

#include <gtest/gtest.h>

#include "desktop/desktop_support.hpp"
#include "desktop/setup.hpp"
#include "rt/race.hpp"

namespace vessiq::desktop {
namespace {

using testing::DesktopTest;
using vessiq::testing::read_text;

// The number appears in the archive name and both times, so a comparison shows exactly which
// entries were kept and in what order.
UnpackLogEntry numbered(int n) {
  return UnpackLogEntry{fmt::format("/g/{}.ovk", n),
                        "/g/.local.installing",
                        0,
                        "",
                        "",
                        std::uint64_t(n),
                        std::uint64_t(n + 1),
                        true};
}

// Both ends are included: 6 to 25 gives 20 entries.
std::vector<UnpackLogEntry> numbered_range(int from, int to) {
  std::vector<UnpackLogEntry> out;
  for (int n = from; n <= to; ++n)
    out.push_back(numbered(n));
  return out;
}

using UnpackLogTest = DesktopTest;

TEST_F(UnpackLogTest, StoredLogMissingIsSilentBrokenWarnsAndLongKeepsItsLast20) {
  const auto file = dir / "unpack-logs.json";
  EXPECT_TRUE(load_unpack_logs(file).empty());
  EXPECT_TRUE(capture->records().empty());

  struct Broken {
    std::string content;
    std::string warning;
  };
  // Three stages of failure: no JSON at all, bytes that are not UTF-8 and so fail at reading, and
  // valid JSON without a required field. Each gives an empty log and exactly one warning.
  const Broken broken[] = {
      {"", "Failed to parse unpack logs from " + file.string() +
               ": EOF while parsing a value at line 1 column 0"},
      {"[\xff]", "Failed to read unpack logs from " + file.string() + ": stream did not contain valid UTF-8"},
      {R"([{"destination":"d","stdout":"","stderr":"","started_at_ms":1,"finished_at_ms":2,"success":true}])",
       "Failed to parse unpack logs from " + file.string() + ": missing field `archive`"},
  };
  for (const auto& b : broken) {
    capture.sink().clear();
    dir.write("unpack-logs.json", b.content);
    EXPECT_TRUE(load_unpack_logs(file).empty()) << b.content;
    ASSERT_EQ(capture->records().size(), 1u) << b.content;
    EXPECT_EQ(capture->records()[0].level, log::Level::Warn);
    // Only the beginning is compared, so the parser may add more detail after it.
    EXPECT_TRUE(capture->records()[0].message.starts_with(b.warning)) << capture->records()[0].message;
  }

  auto stored = numbered_range(1, 25);
  // Index 24 is entry 25, the newest, which survives the cut to 6 to 25. Its raw output shows that
  // loading cleans stored text too.
  stored[24].stdout_text = "50%\r100%\r\n";
  dir.write("unpack-logs.json", *unpack_logs_to_json(stored));
  auto loaded = load_unpack_logs(file);
  auto expected = numbered_range(6, 25);
  expected.back().stdout_text = "100%\n";
  EXPECT_EQ(loaded, expected);
}

TEST_F(UnpackLogTest, RecordKeepsTheNewest20InMemoryFileAndCommand) {
  set_state_dir();
  std::filesystem::create_directories(data_dir());
  for (const auto& e : numbered_range(1, 21))
    run(record_unpack_log(app, e));
  // 21 entries are one too many, so number 1 falls out and 2 to 21 remain.
  const auto expected = numbered_range(2, 21);
  EXPECT_EQ(run(get_unpack_logs(app)), expected);
  const auto file_text = read_text(data_dir() / "unpack-logs.json");
  EXPECT_EQ(file_text, *unpack_logs_to_json(expected));
  EXPECT_EQ(load_unpack_logs(data_dir() / "unpack-logs.json"), expected);
  // One event for each record, with "null" as its payload: it says that the log changed, and the
  // list itself comes from get_unpack_logs.
  EXPECT_EQ(windows->payloads("unpack-logs-updated"), std::vector<std::string>(21, "null"));
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "unpack-logs.json.tmp"));
}

TEST_F(UnpackLogTest, BeforeTheStateDirectoryOrWithAnUnwritableFileTheEventStillGoesOut) {
  // The state directory is not set yet, so there is nowhere to save; the entry must still be kept
  // and announced.
  run(record_unpack_log(app, numbered(1)));
  EXPECT_TRUE(capture->contains(log::Level::Warn, "vessiq_desktop",
                                "Cannot persist unpack logs before app state directory is initialized"));
  EXPECT_EQ(windows->payloads("unpack-logs-updated").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(data_dir()));

  // A regular file now takes the folder's name, so nothing can be created below it and saving must
  // fail.
  dir.write("data", "a file where the folder should be");
  set_state_dir();
  run(record_unpack_log(app, numbered(2)));
  EXPECT_TRUE(capture->contains_text("Failed to persist unpack logs to " +
                                     (data_dir() / "unpack-logs.json").string() + ": "));
  EXPECT_EQ(windows->payloads("unpack-logs-updated").size(), 2u);
  // Neither entry reached a file, yet both are in memory.
  EXPECT_EQ(run(get_unpack_logs(app)), numbered_range(1, 2));

  windows->fail_emits();
  run(record_unpack_log(app, numbered(3)));
  EXPECT_TRUE(capture->contains(log::Level::Warn, "vessiq_desktop",
                                "Failed to emit unpack-logs-updated event: window is gone"));
}

// Creates all the records first and then awaits them together, so that they can overlap; awaiting
// them one by one would test nothing new.
rt::Task<void> record_many(AppHandle app, int count) {
  std::vector<rt::Task<void>> all;
  for (int n = 1; n <= count; ++n)
    all.push_back(record_unpack_log(app, numbered(n)));
  co_await rt::join_all(std::move(all));
}

TEST_F(UnpackLogTest, OverlappingRecordsLeaveTheFileWithTheFinalList) {
  set_state_dir();
  std::filesystem::create_directories(data_dir());
  run(record_many(app, 40));
  const auto in_memory = run(get_unpack_logs(app));
  EXPECT_EQ(in_memory.size(), MAX_UNPACK_LOG_ENTRIES);
  // The entries' order is left open. What counts is that no older list was written over the final
  // one.
  EXPECT_EQ(load_unpack_logs(data_dir() / "unpack-logs.json"), in_memory);
}

TEST_F(UnpackLogTest, SetUpLoadsTheStoredLogAndMakesTheStateDirectory) {
  EXPECT_FALSE(std::filesystem::exists(data_dir()));
  auto [tx, rx] = rt::unbounded_channel<peer::PeerEvent>();
  ASSERT_TRUE(setup_app(app, std::move(rx)));
  EXPECT_TRUE(std::filesystem::is_directory(data_dir()));
  ASSERT_NE(app.state.app_state_dir.get(), nullptr);
  EXPECT_EQ(*app.state.app_state_dir.get(), data_dir());
  EXPECT_TRUE(run(get_unpack_logs(app)).empty());
  EXPECT_TRUE(capture->records().empty());

  // A second start finds the file that the first wrote; the events of the runtime reach the windows.
  run(record_unpack_log(app, numbered(7)));
  // A separate app with its own state, so entry 7 can only have come from the file.
  auto second = make_app(testing::demo_resources());
  auto [tx2, rx2] = rt::unbounded_channel<peer::PeerEvent>();
  ASSERT_TRUE(setup_app(second, std::move(rx2)));
  EXPECT_EQ(run(get_unpack_logs(second)), numbered_range(7, 7));
  windows->clear();
  // The event passes through the channel to the windows in the background, so the test waits for
  // it, up to 500 times 10 ms.
  peer::emit_event(tx2, peer::events::PeerCountUpdated{3});
  for (int i = 0; i < 500 && windows->payloads("peer-count-updated").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(windows->payloads("peer-count-updated"), std::vector<std::string>{"3"});
}

TEST_F(UnpackLogTest, SetUpFailsWhenTheStateDirectoryCannotBeMade) {
  // A file named "data" stands where the state directory should go, so it cannot be made, and
  // setup_app must report that.
  dir.write("data", "");
  auto [tx, rx] = rt::unbounded_channel<peer::PeerEvent>();
  EXPECT_FALSE(setup_app(app, std::move(rx)));
}

}  // namespace
}  // namespace vessiq::desktop
