#pragma once

// Child programs: one run to its end with both outputs captured within a bound, one run to its end with its
// output left alone, or one start that is not waited for. One backend per platform (process_posix.cpp here).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace vessiq::platform {

struct Command {
  std::filesystem::path program;  // absolute; no search
  std::vector<std::string> args;  // after the program's own name
  std::optional<std::filesystem::path> working_dir;
};

/// How much of one output stream is kept: its first `head` bytes and its last `tail` bytes.
struct CaptureLimit {
  std::size_t head = 16 * 1024;
  std::size_t tail = 48 * 1024;
};

/// One output stream within its bound: `kept` is the head followed by the tail; `left_out` bytes between them
/// were read and dropped.
struct CapturedOutput {
  std::string kept;
  std::size_t head_size = 0;  // where the tail begins in `kept` when bytes were left out
  std::uint64_t left_out = 0;
};

struct ProcessResult {
  std::optional<int> exit_code;  // none when a signal ended the program
  CapturedOutput out;
  CapturedOutput err;
  bool timed_out = false;  // the time limit ran out and the program was killed
};

/// Runs the program to its end. Its standard input is a pipe closed at once (a program that asks for input
/// reads the end of it at once); standard output and standard error are read as they come, so a full pipe
/// never stalls it. Descriptors of ours are not inherited. With a time limit the program runs in a process
/// group of its own, which is killed when the limit runs out. Blocks: run it on a blocking pool. Fails only
/// when the program cannot be started.
Result<ProcessResult> run_captured(const Command& command, CaptureLimit limit = {},
                                   std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

enum class ChildOutput : std::uint8_t { Inherit, Discard };

/// A program's exit code; none when a signal ended it.
using ExitCode = std::optional<int>;

/// Runs the program to its end in a session of its own with standard input from /dev/null and returns its
/// exit code. Blocks: run it on a blocking pool. Fails when it cannot be started.
Result<ExitCode> run_to_end(const Command& command, ChildOutput output);

/// Starts the program in a session of its own with standard input from /dev/null and does not wait for it;
/// it is reaped when it ends, and `on_exit`, when given, then gets its exit code on the reaping thread. Fails
/// when it cannot be started.
Result<void> spawn_detached(const Command& command, ChildOutput output,
                            std::function<void(ExitCode)> on_exit = {});

}  // namespace vessiq::platform
