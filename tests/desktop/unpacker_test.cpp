#include "desktop/unpacker.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "desktop/desktop_support.hpp"
#include "desktop/unpack_log.hpp"

namespace vessiq::desktop {
namespace {

using log::Level;
using testing::DesktopTest;
using vessiq::testing::read_text;

struct UnpackerTest : DesktopTest {
  vessiq::testing::TempDir resources;
  std::filesystem::path archive = dir.write("games/x/a.ovk", "not really an archive");
  std::filesystem::path staging = games_dir() / "x" / ".local.installing";

  UnpackerTest() {
    app = make_app(resources.path());
    set_state_dir();
    std::filesystem::create_directories(data_dir());
  }

  // An "unrar" beside the launcher that runs `body` as a shell script; its arguments go to args.txt.
  void program(const std::string& body) {
    auto path = resources.write("unrar", "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" +
                                             (dir / "args.txt").string() + "'\n" + body);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  Result<void> unpack(std::filesystem::path from, std::filesystem::path to) {
    SidecarUnpacker unpacker(app);
    return run(unpacker.unpack(std::move(from), std::move(to)));
  }
  UnpackLogEntry last_entry() {
    auto entries = run(get_unpack_logs(app));
    EXPECT_FALSE(entries.empty());
    return entries.empty() ? UnpackLogEntry{} : entries.back();
  }
};

TEST_F(UnpackerTest, RunsTheProgramWithExactlyFiveArgumentsAndLogsItsOutput) {
  program("printf 'Extracting a\\r50%%\\r100%%\\n' \nprintf 'just a warning' >&2\nexit 0\n");
  ASSERT_TRUE(unpack(archive, staging));
  const auto dest = std::filesystem::canonical(staging).string();
  const auto canonical_archive = std::filesystem::canonical(archive).string();
  EXPECT_EQ(read_text(dir / "args.txt"), "x\n" + canonical_archive + "\n-y\n-o\n" + dest + "/\n");
  const auto entry = last_entry();
  EXPECT_EQ(entry.archive, canonical_archive);
  EXPECT_EQ(entry.destination, dest);
  EXPECT_EQ(entry.status_code, 0);
  EXPECT_EQ(entry.stdout_text, "100%\n");
  EXPECT_EQ(entry.stderr_text, "just a warning\n");
  EXPECT_TRUE(entry.success);
  EXPECT_LE(entry.started_at_ms, entry.finished_at_ms);
  EXPECT_TRUE(
      capture->contains(Level::Info, "vessiq_desktop", "unrar game: " + canonical_archive + " to " + dest));
  EXPECT_FALSE(capture->contains_text("unrar stderr"));
  EXPECT_EQ(windows->payloads("unpack-logs-updated").size(), 1u);
  EXPECT_EQ(load_unpack_logs(data_dir() / "unpack-logs.json").back(), entry);
}

TEST_F(UnpackerTest, AFailingProgramIsAnErrorWithItsStatusAndErrorOutput) {
  program("echo 'bad header' \nexit 3\n");
  auto failed = unpack(archive, staging);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain(), "unrar failed with status Some(3): ");
  EXPECT_TRUE(capture->contains(Level::Error, "vessiq_desktop", "unrar stdout: bad header\n"));
  EXPECT_FALSE(capture->contains_text("unrar stderr"));
  EXPECT_EQ(last_entry().status_code, 3);
  EXPECT_FALSE(last_entry().success);

  program("printf 'bad \\377 byte' >&2\nkill -9 $$\n");
  failed = unpack(archive, staging);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain(), "unrar failed with status None: bad \uFFFD byte\n");
  EXPECT_EQ(last_entry().status_code, std::nullopt);
}

TEST_F(UnpackerTest, AProgramThatAsksForInputFailsAtOnce) {
  program(
      "if read answer; then echo \"got $answer\"; exit 0; fi\necho 'Enter password: no input' >&2\nexit "
      "10\n");
  auto failed = unpack(archive, staging);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain(), "unrar failed with status Some(10): Enter password: no input\n");
}

TEST_F(UnpackerTest, LargeOutputOnBothStreamsIsReadAsItComesAndBoundedInTheEntry) {
  program(
      "i=0\nwhile [ $i -lt 3000 ]; do\n"
      "  echo \"Extracting file number $i with a long name to fill the pipe quickly..........\"\n"
      "  echo \"warning for file number $i ..........................................\" >&2\n"
      "  i=$((i+1))\ndone\necho last line\n");
  ASSERT_TRUE(unpack(archive, staging));
  const auto entry = last_entry();
  const auto limit = app.services->platform.unrar_output;
  EXPECT_LT(entry.stdout_text.size(), limit.head + limit.tail + 200);
  EXPECT_TRUE(entry.stdout_text.starts_with("Extracting file number 0 "));
  EXPECT_TRUE(entry.stdout_text.ends_with("last line\n"));
  EXPECT_NE(entry.stdout_text.find(" bytes of output left out …]\n"), std::string::npos);
  EXPECT_NE(entry.stderr_text.find("warning for file number 2999"), std::string::npos);
}

TEST_F(UnpackerTest, FailuresBeforeTheProgramRunsLeaveOneEntryWithTheMessage) {
  program("exit 0\n");
  struct Case {
    std::filesystem::path archive, destination;
    std::string message_start;
  };
  dir.write("a-file", "");
  const auto missing = dir / "missing.ovk";
  const auto fifo = dir / "fifo.ovk";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const Case cases[] = {
      {missing, staging,
       "rar_file canonicalize failed for " + missing.string() + ": No such file or directory"},
      {archive, dir / "a-file/sub", "failed to create directory " + (dir / "a-file/sub").string() + ": "},
      {fifo, staging, "rar_file " + fifo.string() + " is not a regular file"},
  };
  for (const auto& c : cases) {
    auto failed = unpack(c.archive, c.destination);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().chain().starts_with(c.message_start)) << failed.error().chain();
    const auto entry = last_entry();
    EXPECT_EQ(entry.archive, c.archive.string());
    EXPECT_EQ(entry.destination, c.destination.string());
    EXPECT_EQ(entry.status_code, std::nullopt);
    EXPECT_EQ(entry.stdout_text, "");
    EXPECT_EQ(entry.stderr_text, failed.error().chain());
    EXPECT_FALSE(entry.success);
  }

  std::filesystem::remove(resources / "unrar");
  auto failed = unpack(archive, staging);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain(), "failed to run unrar sidecar: No such file or directory");
  EXPECT_EQ(last_entry().archive, std::filesystem::canonical(archive).string());
  EXPECT_EQ(run(get_unpack_logs(app)).size(), 4u);
}

TEST_F(UnpackerTest, AProgramThatRunsTooLongIsStopped) {
  app.services->platform.unrar_time = {std::chrono::milliseconds(200), std::chrono::milliseconds(0)};
  program("sleep 600\n");
  // The first volume extracts the whole set: the limit counts the archives beside it, not other files.
  dir.write("games/x/a.part2.ovk", std::string(1000, 'v'));
  dir.write("games/x/version.ini", "00000001");
  auto failed = unpack(archive, staging);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain(),
            "unrar failed with status None: unrar was stopped: it ran longer than the 200 ms allowed for "
            "archives of 1021 bytes\n");
  EXPECT_EQ(last_entry().status_code, std::nullopt);
  EXPECT_FALSE(last_entry().success);
}

TEST(ExtractionTime, GrowsWithEachMibBegun) {
  const ExtractionTime time{std::chrono::seconds(60), std::chrono::seconds(2)};
  EXPECT_EQ(time.for_size(0), std::chrono::seconds(60));
  EXPECT_EQ(time.for_size(1), std::chrono::seconds(62));
  EXPECT_EQ(time.for_size(3 << 20), std::chrono::seconds(66));
  EXPECT_EQ(time.for_size((3 << 20) + 1), std::chrono::seconds(68));
}

TEST(ToolOutputText, EndsTheLastLineAndMarksWhatTheBoundLeftOut) {
  EXPECT_EQ(tool_output_text({"a\nb", 0, 0}), "a\nb\n");
  EXPECT_EQ(tool_output_text({"", 0, 0}), "");
  EXPECT_EQ(tool_output_text({"headtail", 4, 10}), "head\n[… 10 bytes of output left out …]\ntail\n");
}

}  // namespace
}  // namespace vessiq::desktop
