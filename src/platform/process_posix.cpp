/*
 * Starts child programs through posix_spawn and collects how they end. The callers of `spawn`
 * queue descriptor and signal settings in a SpawnSetup; `spawn` adds the last file actions, builds
 * argv and starts the program. `run_captured` then drains both output pipes in one poll loop,
 * while the session functions just wait for the exit code, in the caller or on a detached thread.
 * A started pid is reaped through `wait_exit`, and it may be signalled only before that, since the
 * system can reuse the number afterwards.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "platform/process.hpp"

extern char** environ;

namespace vessiq::platform {

namespace {

// A descriptor closed when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  // The source is left with -1, so one object alone closes the descriptor. Declaring the moves
  // also removes the copies.
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Assigning an empty Pipe closes both ends, which is how `run_captured` ends the child's input.
struct Pipe {
  Fd read;
  Fd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  // O_CLOEXEC keeps these ends out of programs that other threads start at the same moment. The
  // dup2 actions give the child copies at 0, 1 and 2 without that flag.
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return fail_errno(errno);
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// posix_spawn's attributes and file actions, released when they go.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The child starts with default signal handling and an empty signal mask, whatever the launcher set.
void reset_signals(posix_spawnattr_t& attr, short extra_flags) {
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // setflags replaces the whole set, so extra flags must come in through this one call. A process
  // group or session request has no effect without its flag.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra_flags);
}

// Expects the actions for descriptors 0, 1 and 2 to be queued in `setup` already. File actions run
// in the order they were added, so closing everything from 3 upwards must come last, or the dup2
// sources would be gone.
Result<pid_t> spawn(const Command& command, SpawnSetup& setup) {
  if (command.working_dir)
    posix_spawn_file_actions_addchdir_np(&setup.actions, command.working_dir->c_str());
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  std::vector<char*> argv;
  // argv needs writable pointers, so they point into local copies, which must stay unchanged until
  // posix_spawn returns.
  std::string name = command.program.string();
  argv.push_back(name.data());
  std::vector<std::string> args = command.args;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno.
  if (int err =
          ::posix_spawn(&pid, command.program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
      err != 0)
    return fail_errno(err);
  return pid;
}

// Keeps the first `head` bytes and the last `tail` bytes of a stream.
class Bounded {
 public:
  explicit Bounded(std::size_t head, std::size_t tail) : head_(head), tail_(tail) {}

  void append(const char* data, std::size_t size) {
    // The room left in the head; once that is full, everything goes to the ring.
    const std::size_t to_head = std::min(size, head_ - std::min(head_, out_.kept.size()));
    out_.kept.append(data, to_head);
    data += to_head;
    size -= to_head;
    if (size == 0)
      return;
    ring_.append(data, size);
    // Trimming this late spares a memory move on every read. With a tail of 49152 bytes the ring
    // may reach 102400 before it is cut back to 49152.
    if (ring_.size() > 2 * tail_ + 4096) {
      const std::size_t drop = ring_.size() - tail_;
      out_.left_out += drop;
      ring_.erase(0, drop);
    }
  }

  // With head 4 and tail 3, the stream "abcdefghij" has "abcd" in `kept` and "efghij" in the ring.
  // Three bytes are dropped here, giving "abcdhij", head_size 4 and left_out 3.
  CapturedOutput finish() && {
    if (ring_.size() > tail_) {
      out_.left_out += ring_.size() - tail_;
      ring_.erase(0, ring_.size() - tail_);
    }
    out_.head_size = out_.kept.size();
    out_.kept += ring_;
    return std::move(out_);
  }

 private:
  std::size_t head_;
  std::size_t tail_;
  CapturedOutput out_;
  std::string ring_;
};

// None stands for death by a signal and also for a waitpid that failed.
std::optional<int> wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return std::nullopt;
  }
  if (WIFEXITED(status))
    return WEXITSTATUS(status);
  return std::nullopt;
}

// Starts the program in a session of its own with standard input from /dev/null.
Result<pid_t> spawn_in_session(const Command& command, ChildOutput output) {
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  if (output == ChildOutput::Discard) {
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, 1, 2);
  }
  reset_signals(setup.attr, POSIX_SPAWN_SETSID);
  return spawn(command, setup);
}

// Milliseconds left until `deadline` as poll's time-out; -1 (wait for ever) without one.
int poll_timeout(const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  if (!deadline)
    return -1;
  // Rounded up, so that 0.4 ms left waits 1 ms instead of spinning with a time-out of 0. The cap
  // of 60000 can end a long wait early, so callers must check the clock themselves.
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
  return int(std::clamp<std::int64_t>(left, 0, 60'000));
}

// Whether the child ends by `deadline`; its end is left to `wait_exit`.
bool ends_by(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  // A pidfd becomes readable when the process ends but does not reap it, so the pid stays reserved
  // for the kill in `run_captured`.
  const Fd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (process.get() < 0)
    return true;  // no way to wait with a time-out: wait without one
  pollfd end{process.get(), POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&end, 1, poll_timeout(deadline));
    if (ready > 0 || (ready < 0 && errno != EINTR))
      return true;
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
  }
}

}  // namespace

Result<ProcessResult> run_captured(const Command& command, CaptureLimit limit,
                                   std::optional<std::chrono::milliseconds> time_limit) {
  VESSIQ_TRY_ASSIGN(Pipe in, make_pipe());
  VESSIQ_TRY_ASSIGN(Pipe out, make_pipe());
  VESSIQ_TRY_ASSIGN(Pipe err, make_pipe());
  SpawnSetup setup;
  posix_spawn_file_actions_adddup2(&setup.actions, in.read.get(), 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out.write.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err.write.get(), 2);
  // With a limit the program leads a process group of its own, so that what it started goes with it.
  if (time_limit)
    posix_spawnattr_setpgroup(&setup.attr, 0);
  reset_signals(setup.attr, time_limit ? POSIX_SPAWN_SETPGROUP : 0);
  const auto deadline =
      time_limit ? std::optional(std::chrono::steady_clock::now() + *time_limit) : std::nullopt;
  VESSIQ_TRY_ASSIGN(pid_t pid, spawn(command, setup));
  in = Pipe{};  // the child's input ends here
  // While we hold the write ends, the reads below could never reach the end of the streams.
  out.write.reset();
  err.write.reset();

  Bounded captured[2] = {Bounded(limit.head, limit.tail), Bounded(limit.head, limit.tail)};
  std::array<pollfd, 2> fds{pollfd{out.read.get(), POLLIN, 0}, pollfd{err.read.get(), POLLIN, 0}};
  std::array<char, 64 * 1024> buffer;
  int open_streams = 2;
  bool timed_out = false;
  while (open_streams > 0) {
    if (::poll(fds.data(), fds.size(), poll_timeout(deadline)) < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    // Checked before reading, so a child that writes without pause cannot outrun the limit.
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      timed_out = true;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0)
        continue;
      // One read per stream and turn, so neither stream starves the other. A hang-up also leads
      // here: read gives the remaining bytes first and then 0.
      const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (n > 0) {
        captured[i].append(buffer.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll skips negative descriptors, so the other stream keeps its index.
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  // Should reading stop early, a child that still writes gets EPIPE instead of waiting on a full pipe.
  out.read.reset();
  err.read.reset();
  // Both streams can end while the program runs on, so the time left is spent waiting for the
  // process itself. The negative pid addresses the whole group, whose number is the child's pid
  // because a deadline implies POSIX_SPAWN_SETPGROUP.
  if (deadline && (timed_out || !ends_by(pid, *deadline))) {
    ::kill(-pid, SIGKILL);
    timed_out = true;
  }
  ProcessResult result;
  result.exit_code = wait_exit(pid);
  result.out = std::move(captured[0]).finish();
  result.err = std::move(captured[1]).finish();
  result.timed_out = timed_out;
  return result;
}

Result<ExitCode> run_to_end(const Command& command, ChildOutput output) {
  VESSIQ_TRY_ASSIGN(pid_t pid, spawn_in_session(command, output));
  return wait_exit(pid);
}

Result<void> spawn_detached(const Command& command, ChildOutput output,
                            std::function<void(ExitCode)> on_exit) {
  VESSIQ_TRY_ASSIGN(pid_t pid, spawn_in_session(command, output));
  // The thread outlives this call, so it holds the pid and the callback by value. It waits even
  // without a callback, or the ended child would remain a zombie.
  std::thread([pid, on_exit = std::move(on_exit)] {
    const auto code = wait_exit(pid);
    if (on_exit)
      on_exit(code);
  }).detach();
  return {};
}

}  // namespace vessiq::platform
