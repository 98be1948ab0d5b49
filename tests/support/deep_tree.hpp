#pragma once

// A folder chain deeper than a process may hold open descriptors, and a bound on those descriptors that
// lasts for a scope.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "util/error.hpp"

namespace vessiq::testing {

/// Lowers the soft limit on open descriptors of the process for its lifetime; the old limit comes back after.
class ScopedFdLimit {
 public:
  explicit ScopedFdLimit(rlim_t soft) {
    // A failure under the limit makes an error; UBSan checks the first one with a pipe, which the limit
    // could deny, so one is made first and a failure reads as itself.
    (void)Error::from_errno(EMFILE);
    if (::getrlimit(RLIMIT_NOFILE, &old_) != 0)
      std::abort();
    rlimit lowered = old_;
    lowered.rlim_cur = soft;
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0)
      std::abort();
  }
  ~ScopedFdLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }
  ScopedFdLimit(const ScopedFdLimit&) = delete;
  ScopedFdLimit& operator=(const ScopedFdLimit&) = delete;

 private:
  rlimit old_{};
};

/// Makes `top`/d/d/…/d, `depth` folders below `top`, each holding a file "f" and, every seventh level, a
/// side folder "s" with a file. One descriptor at a time, so a path of any length works. Returns false on
/// any failure.
inline bool make_deep_tree(const std::filesystem::path& top, int depth) {
  std::filesystem::create_directories(top);
  int dir = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int level = 0; dir >= 0 && level < depth; ++level) {
    const int file = ::openat(dir, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    bool ok = file >= 0 && ::close(file) == 0 && ::mkdirat(dir, "d", 0755) == 0;
    if (ok && level % 7 == 3) {
      ok = ::mkdirat(dir, "s", 0755) == 0;
      const int side = ::openat(dir, "s/f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ok = ok && side >= 0 && ::close(side) == 0;
    }
    const int next = ok ? ::openat(dir, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    ::close(dir);
    dir = next;
  }
  return dir >= 0 && ::close(dir) == 0;
}

}  // namespace vessiq::testing
