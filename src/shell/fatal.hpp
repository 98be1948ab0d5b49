#pragma once

// The shell's unrecoverable failures: one line on standard error, then exit status 101 (the status of a
// failed start).

#include <string_view>

namespace vessiq::shell {

/// The exit status of every fatal failure of the shell and of a failed application context.
inline constexpr int kFatalExitStatus = 101;

/// Writes `message` as one line on standard error and ends the process with `kFatalExitStatus`.
[[noreturn]] void fatal(std::string_view message);

}  // namespace vessiq::shell
