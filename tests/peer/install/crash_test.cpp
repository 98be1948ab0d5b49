#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <thread>

#include "peer/install/recovery.hpp"
#include "support/install_test_support.hpp"

extern char** environ;

namespace vessiq::install_test {
namespace {

// A transaction in a child process, killed with SIGKILL part-way, then the load of the local game database:
// every run must end with the old or the new copy in "local", no reserved folder and the intent None, and
// the file that the old copy's marker links to untouched.
class CrashTest : public InstallTest {
 public:
  struct Child {
    pid_t pid = -1;
    int out = -1;  // the child's standard output
  };

  Child start(const std::string& mode, const std::string& block_on, int delay_us) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const std::string root_arg = root().string();
    const std::string state_arg = state_dir().string();
    const std::string delay_arg = std::to_string(delay_us);
    const char* argv[] = {INSTALL_CRASH_CHILD, mode.c_str(),      root_arg.c_str(), state_arg.c_str(),
                          block_on.c_str(),    delay_arg.c_str(), nullptr};
    Child child;
    EXPECT_EQ(
        ::posix_spawn(&child.pid, INSTALL_CRASH_CHILD, &actions, nullptr, const_cast<char**>(argv), environ),
        0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    child.out = fds[0];
    return child;
  }

  // Reads the child's output until a line equals `line` or the output ends.
  static bool wait_for_line(const Child& child, const std::string& line) {
    std::string buffer;
    char c;
    while (::read(child.out, &c, 1) == 1) {
      if (c != '\n') {
        buffer += c;
        continue;
      }
      if (buffer == line)
        return true;
      buffer.clear();
    }
    return false;
  }

  // Kills the child and reports whether the kill ended it (false when it had exited by itself).
  static bool kill_and_reap(const Child& child) {
    ::kill(child.pid, SIGKILL);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    ::close(child.out);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  // A file outside the game root that the old copy's marker links to, as an archive could have made it.
  fs::path marker_target() const { return temp_ / "outside" / "passwd"; }

  // The game root for one run: a download of three archives, and for an update or uninstall an old copy whose
  // ".vessiq_owned" is a link to a file outside.
  void prepare(const std::string& mode) {
    fs::remove_all(root());
    fs::remove_all(state_dir());
    std::vector<TarEntry> big;
    for (int i = 0; i < 60; ++i)
      big.push_back({fmt::format("data/new{:03}.bin", i), std::string(2000, 'n')});
    make_downloaded("g", "00000002",
                    {{{"account_name.txt", ""}, {"language.txt", ""}}, big, {{"game.exe", "v2"}}});
    if (mode == "install")
      return;
    for (int i = 0; i < 300; ++i)
      write(fmt::format("g/local/old/{:03}/file.bin", i), std::string(500, 'o'));
    write("g/local/game.exe", "v1");
    temp_.write("outside/passwd", "root:x:0:0");
    fs::create_symlink(marker_target(), root() / "local" / install::kOwnedMarker);
  }

  // The installed copy without the ownership marker at its top: the old copy's link, or the file that a
  // promotion or a restore leaves there.
  std::string local_copy() const {
    std::string snapshot = snapshot_tree(root() / "local");
    for (const std::string& marker :
         {std::string("F .vessiq_owned []\n"), "L .vessiq_owned -> " + marker_target().string() + "\n"})
      if (const auto at = snapshot.find(marker); at != std::string::npos)
        snapshot.erase(at, marker.size());
    return snapshot;
  }

  // What the kill left, before recovery: the intent's state and the folders present.
  std::string configuration() const {
    std::string out = intent_state();
    for (const auto name : {install::kLocalDir, install::kStagingDir, install::kBackupDir})
      if (fs::exists(root() / name))
        out += " " + std::string(name);
    return out;
  }

  // One run: the copies before and after an undisturbed transaction are `old_copy` and `new_copy`.
  void run_killed(const std::string& mode, const std::string& block_on, int delay_us,
                  std::chrono::microseconds kill_after, const std::string& old_copy,
                  const std::string& new_copy) {
    prepare(mode);
    const Child child = start(mode, block_on, delay_us);
    ASSERT_TRUE(wait_for_line(child, "start"));
    if (block_on != "-") {
      ASSERT_TRUE(wait_for_line(child, "blocked"));
    } else {
      std::this_thread::sleep_for(kill_after);
    }
    if (!kill_and_reap(child)) {
      ++finished_;
      return;
    }
    ++kills_;
    ++seen_[mode + ": " + configuration()];

    int scans = 0;
    ASSERT_TRUE(
        run(install::load_local_game_db(game_dir(), state_dir(), {}, [&scans]() -> rt::Task<Result<void>> {
          ++scans;
          co_return Result<void>{};
        })));
    EXPECT_EQ(scans, 1);
    const std::string copy = local_copy();
    EXPECT_TRUE(copy == old_copy || copy == new_copy) << mode << " left:\n" << copy;
    EXPECT_FALSE(fs::exists(root() / install::kStagingDir));
    EXPECT_FALSE(fs::exists(root() / install::kBackupDir));
    EXPECT_EQ(run(install::read_install_intent(state_dir(), "g")).state, InstallIntentState::None);
    const std::string state = intent_state();
    EXPECT_TRUE(state == "None" || state == "<missing>") << state;
    if (mode != "install") {
      EXPECT_EQ(testing::read_text(marker_target()), "root:x:0:0");
    }
  }

  // The copy that an undisturbed run of the child leaves, and how long the transaction took.
  std::pair<std::string, std::chrono::microseconds> reference_run(const std::string& mode, int delay_us) {
    prepare(mode);
    const Child child = start(mode, "-", delay_us);
    EXPECT_TRUE(wait_for_line(child, "start"));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(wait_for_line(child, "done"));
    const auto took = std::chrono::steady_clock::now() - started;
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    ::close(child.out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (mode != "install") {
      EXPECT_EQ(testing::read_text(marker_target()), "root:x:0:0");
    }
    return {local_copy(), std::chrono::duration_cast<std::chrono::microseconds>(took)};
  }

  int kills_ = 0;
  int finished_ = 0;
  std::map<std::string, int> seen_;
};

TEST_F(CrashTest, KilledTransactionsRecoverToTheOldOrTheNewCopy) {
  constexpr int kDelayUs = 1500;
  std::mt19937 random(20261216);
  for (const std::string mode : {"install", "update", "uninstall"}) {
    SCOPED_TRACE(mode);
    prepare(mode);
    const std::string old_copy = local_copy();
    // The kill window is the median duration of three undisturbed runs, so one slow run does not stretch it.
    std::vector<std::chrono::microseconds> durations;
    std::string new_copy;
    for (int i = 0; i < 3; ++i) {
      auto [copy, duration] = reference_run(mode, kDelayUs);
      new_copy = std::move(copy);
      durations.push_back(duration);
    }
    std::sort(durations.begin(), durations.end());
    const auto took = durations[1];
    ASSERT_NE(old_copy, new_copy);

    // Deterministic points: blocked inside the extraction, after each archive.
    if (mode != "uninstall")
      for (const char* archive : {"a0.ovk", "a1.ovk", "a2.ovk"})
        run_killed(mode, archive, kDelayUs, {}, old_copy, new_copy);

    // Random points over the whole transaction, until 20 of them hit a running child (a slow build, such as
    // one under a sanitizer, lets more runs finish first).
    std::uniform_int_distribution<std::int64_t> when(0, took.count());
    const int kills_before = kills_;
    for (int attempt = 0; kills_ - kills_before < 20 && attempt < 100; ++attempt)
      run_killed(mode, "-", kDelayUs, std::chrono::microseconds(when(random)), old_copy, new_copy);
  }
  std::string seen;
  for (const auto& [configuration, count] : seen_)
    seen += fmt::format("  {} x{}\n", configuration, count);
  std::cout << "kills: " << kills_ << ", finished before the kill: " << finished_ << "\n" << seen;
  EXPECT_GE(kills_, 50);
  // The kills landed at several different steps, not all at one.
  EXPECT_GE(seen_.size(), 6u) << seen;
}

}  // namespace
}  // namespace vessiq::install_test
