#pragma once

// The download tests that run whole programs: a program started with its output in a log file, its exit
// status, and a serving vessiq-peerd with the address it listens on.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

extern char** environ;

namespace vessiq::peer::download::testing {

/// Starts a program with its standard output and error going to `log`.
inline pid_t start(const std::vector<std::string>& args, const std::filesystem::path& log) {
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

/// Waits for the process; its exit status, or 128 + the signal that ended it.
inline int reap(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

/// A vessiq-peerd serving game "G" from `root`/games on a loopback port; stopped with SIGTERM when dropped.
class ServingPeer {
 public:
  ServingPeer(const std::filesystem::path& root, const std::filesystem::path& identity)
      : log_(root / "peerd.log") {
    pid_ = start({VESSIQ_PEERD, "--game-dir", (root / "games").string(), "--state-dir",
                  (root / "state").string(), "--catalog", "G", "--identity", identity.string(), "--no-mdns",
                  "--listen", "127.0.0.1:0", "--log", "info"},
                 log_);
    for (int i = 0; i < 2000 && address_.empty(); ++i) {
      const auto text = vessiq::testing::read_text(log_);
      const auto at = text.find("Peer server listening on ");
      if (at != std::string::npos && text.find('\n', at) != std::string::npos)
        address_ = text.substr(at + 25, text.find('\n', at) - at - 25);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~ServingPeer() {
    ::kill(pid_, SIGTERM);
    reap(pid_);
  }
  ServingPeer(const ServingPeer&) = delete;
  ServingPeer& operator=(const ServingPeer&) = delete;

  /// "IP:PORT", empty when the peer did not say it listens.
  const std::string& address() const { return address_; }
  std::string log() const { return vessiq::testing::read_text(log_); }

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
  std::string address_;
};

}  // namespace vessiq::peer::download::testing
