#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "download_test_support.hpp"
#include "support/quic_test_support.hpp"

extern char** environ;

namespace vessiq::peer::download::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vessiq::testing::read_text;

// Starts a program with its standard output and error going to `log`.
pid_t start(const std::vector<std::string>& args, const fs::path& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<char*> argv;
  for (const auto& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits for the process; its exit status, or 128 + the signal that ended it.
int reap(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A serving vessiq-peerd and a game for it; downloads run as vessiq-fetch processes that are killed with
// SIGKILL at random moments. Whenever "version.ini" exists in the downloaded folder, every file beside it is
// complete; and a download run after the kills ends with a byte-identical copy.
class KillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    identity_ = dir_ / "identity";
    (void)quic::testing::make_identity(dir_, "identity");
    std::mt19937 random(7);
    const std::vector<std::pair<std::string, std::size_t>> files{
        {"G/version.ini", 8},           {"G/a.ovk", 9 << 20}, {"G/data/b.bin", 5 << 20},
        {"G/data/deep/c.bin", 1234567}, {"G/empty.txt", 0},   {"G/d.ovk", 3 << 20}};
    for (const auto& [path, size] : files) {
      std::string content(size, '\0');
      for (auto& c : content)
        c = static_cast<char>(random());
      if (path == "G/version.ini")
        content = "20240101";
      dir_.write("serve/games/" + path, content);
      files_.emplace_back(path, std::move(content));
    }
    peerd_ = start({VESSIQ_PEERD, "--game-dir", (dir_ / "serve/games").string(), "--state-dir",
                    (dir_ / "serve/state").string(), "--catalog", "G", "--identity", identity_.string(),
                    "--no-mdns", "--listen", "127.0.0.1:0", "--log", "info"},
                   dir_ / "peerd.log");
    for (int i = 0; i < 2000 && address_.empty(); ++i) {
      const auto log = read_text(dir_ / "peerd.log");
      const auto at = log.find("Peer server listening on ");
      if (at != std::string::npos && log.find('\n', at) != std::string::npos)
        address_ = log.substr(at + 25, log.find('\n', at) - at - 25);
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(address_.empty()) << read_text(dir_ / "peerd.log");
  }

  void TearDown() override {
    ::kill(peerd_, SIGTERM);
    reap(peerd_);
  }

  pid_t start_fetch(const fs::path& log) {
    return start({VESSIQ_FETCH, "--identity", identity_.string(), "--game-dir",
                  (dir_ / "down/games").string(), "G", address_},
                 log);
  }

  // Whether every file of the game is in the downloaded folder with the served bytes.
  bool complete() const {
    for (const auto& [path, content] : files_) {
      const auto target = dir_ / "down/games" / path;
      if (!fs::is_regular_file(target))
        return false;
      if (slurp(target) != content)
        return false;
    }
    return true;
  }

  vessiq::testing::TempDir dir_;
  fs::path identity_;
  std::vector<std::pair<std::string, std::string>> files_;
  pid_t peerd_ = -1;
  std::string address_;
};

TEST_F(KillTest, KilledDownloadsNeverLookCompleteAndTheNextOneFinishes) {
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(reap(start_fetch(dir_ / "first.log")), 0) << read_text(dir_ / "first.log");
  const auto full =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  ASSERT_TRUE(complete());

  std::mt19937 random(20240101);
  std::uniform_int_distribution<std::int64_t> moment(0, full.count() * 6 / 5);
  int interrupted = 0;
  for (int trial = 0; trial < 24; ++trial) {
    const auto log = dir_ / "trial.log";
    const pid_t fetch = start_fetch(log);
    std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
    ::kill(fetch, SIGKILL);
    interrupted += reap(fetch) == 128 + SIGKILL;
    const auto root = dir_ / "down/games/G";
    if (fs::exists(root / "version.ini")) {
      EXPECT_TRUE(complete()) << "trial " << trial << ": version.ini beside incomplete files\n"
                              << read_text(log);
      EXPECT_EQ(read_text(root / "version.ini"), "20240101");
    }
  }
  EXPECT_GT(interrupted, 0);

  ASSERT_EQ(reap(start_fetch(dir_ / "last.log")), 0) << read_text(dir_ / "last.log");
  EXPECT_TRUE(complete());
  EXPECT_FALSE(fs::exists(dir_ / "down/games/G/.version.ini.tmp"));
  EXPECT_FALSE(fs::exists(dir_ / "down/games/G/.version.ini.discarded"));
}

}  // namespace
}  // namespace vessiq::peer::download::testing
