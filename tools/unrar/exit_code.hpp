#pragma once

// The program's exit codes (those of the RAR tools, so that a log reads the same) and the errors that carry
// them: the innermost link of every error that the program makes holds its exit code.

#include <string>

#include "util/error.hpp"

namespace vessiq::unrar {

enum class ExitCode : int {
  Ok = 0,
  Fatal = 2,  // a damaged, unsupported, encrypted or unsafe archive
  Crc = 3,    // data that does not match its checksum
  Write = 5,  // the destination could not be written
  Open = 6,   // an archive or one of its volumes could not be opened
  Usage = 7,  // a wrong argument list
};

/// An error whose exit code is `code`.
Error make_error(ExitCode code, std::string message);
/// An error for a failed system call: "`what`: {strerror(err)}".
Error make_os_error(ExitCode code, std::string_view what, int err);
/// The exit code that `error` carries; `Fatal` when it carries none.
ExitCode exit_code_of(const Error& error);

}  // namespace vessiq::unrar
