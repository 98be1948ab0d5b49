/*
 * Kills real download processes at random moments and checks what they leave on disk. The fixture
 * writes a game of about 19 MB and serves it from one peer that lives for the whole test. One
 * undisturbed download is timed first, and that time sets the range of the kill delays. The trials
 * share one target folder, so each starts from whatever the one before left.
 */
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <thread>

#include "download_test_support.hpp"
#include "programs_support.hpp"
#include "support/quic_test_support.hpp"

namespace vessiq::peer::download::testing {
namespace {

namespace fs = std::filesystem;
using vessiq::testing::read_text;

// A serving vessiq-peerd and a game for it; downloads run as vessiq-fetch processes that are killed with
// SIGKILL at random moments. Whenever "version.ini" exists in the downloaded folder, every file beside it is
// complete; and a download run after the kills ends with a byte-identical copy.
class KillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    identity_ = dir_ / "identity";
    (void)quic::testing::make_identity(dir_, "identity");
    // The fixed seed gives the same file contents on every run.
    std::mt19937 random(7);
    const std::vector<std::pair<std::string, std::size_t>> files{
        {"G/version.ini", 8},           {"G/a.ovk", 9 << 20}, {"G/data/b.bin", 5 << 20},
        {"G/data/deep/c.bin", 1234567}, {"G/empty.txt", 0},   {"G/d.ovk", 3 << 20}};
    for (const auto& [path, size] : files) {
      std::string content(size, '\0');
      for (auto& c : content)
        c = static_cast<char>(random());
      // The replacement has eight characters, matching the size listed for version.ini above.
      if (path == "G/version.ini")
        content = "20240101";
      dir_.write("serve/games/" + path, content);
      files_.emplace_back(path, std::move(content));
    }
    peer_ = std::make_unique<ServingPeer>(dir_ / "serve", identity_);
    ASSERT_FALSE(peer_->address().empty()) << peer_->log();
  }

  pid_t start_fetch(const fs::path& log) {
    return start({VESSIQ_FETCH, "--identity", identity_.string(), "--game-dir",
                  (dir_ / "down/games").string(), "G", peer_->address()},
                 log);
  }

  // Whether every file of the game is in the downloaded folder with the served bytes.
  bool complete() const {
    for (const auto& [path, content] : files_) {
      const auto target = dir_ / "down/games" / path;
      // For empty.txt the content comparison says little, so it is this check that shows the file
      // was created.
      if (!fs::is_regular_file(target))
        return false;
      if (slurp(target) != content)
        return false;
    }
    return true;
  }

  // Members are destroyed in reverse order: the peer goes first, the directory it serves from
  // last.
  vessiq::testing::TempDir dir_;
  fs::path identity_;
  std::vector<std::pair<std::string, std::string>> files_;
  std::unique_ptr<ServingPeer> peer_;
};

TEST_F(KillTest, KilledDownloadsNeverLookCompleteAndTheNextOneFinishes) {
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(reap(start_fetch(dir_ / "first.log")), 0) << read_text(dir_ / "first.log");
  const auto full =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  ASSERT_TRUE(complete());

  std::mt19937 random(20240101);
  // Delays reach 1.2 times the full duration: a 100 ms download gives 0 to 120 ms, so some kills
  // may come after the process has finished. Multiplying before dividing matters, as 6 / 5 alone
  // is 1 in integers.
  std::uniform_int_distribution<std::int64_t> moment(0, full.count() * 6 / 5);
  int interrupted = 0;
  for (int trial = 0; trial < 24; ++trial) {
    const auto log = dir_ / "trial.log";
    const pid_t fetch = start_fetch(log);
    std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
    ::kill(fetch, SIGKILL);
    // A killed process reads as 128 + 9 = 137; one that finished before the signal does not count.
    // The signal goes out before the reap because an unreaped child keeps its pid.
    interrupted += reap(fetch) == 128 + SIGKILL;
    const auto root = dir_ / "down/games/G";
    // A missing version.ini is a valid outcome of a kill, so nothing is asked of the other files
    // then.
    if (fs::exists(root / "version.ini")) {
      EXPECT_TRUE(complete()) << "trial " << trial << ": version.ini beside incomplete files\n"
                              << read_text(log);
      EXPECT_EQ(read_text(root / "version.ini"), "20240101");
    }
  }
  // Without at least one real interruption the trials would have proved nothing.
  EXPECT_GT(interrupted, 0);

  ASSERT_EQ(reap(start_fetch(dir_ / "last.log")), 0) << read_text(dir_ / "last.log");
  EXPECT_TRUE(complete());
  EXPECT_FALSE(fs::exists(dir_ / "down/games/G/.version.ini.tmp"));
  EXPECT_FALSE(fs::exists(dir_ / "down/games/G/.version.ini.discarded"));
  EXPECT_FALSE(fs::exists(dir_ / "down/games/G/.version.ini.downloading"));
}

}  // namespace
}  // namespace vessiq::peer::download::testing
