/*
 * Prints without needing a terminated string, then leaves through std::exit, which runs exit
 * handlers.
 */
#include "shell/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace vessiq::shell {

void fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::exit(kFatalExitStatus);
}

}  // namespace vessiq::shell
