#pragma once

// Runs test code bound by file permission bits, also when the tests run as root: root ignores them through
// CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH, so the code runs on a thread of its own that drops those two
// capabilities from its effective set. Capabilities belong to a thread on Linux (the raw system call, unlike
// the C library's set*id wrappers, changes only the caller), so the rest of the process keeps them; threads
// that the code starts inherit the reduced set.

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

namespace vessiq::testing {

/// Runs `job` to its end on a thread without permission overrides. Returns false, without running `job`,
/// when that thread can still read a folder of mode 0, so that the caller can skip.
template <class Job>
bool run_bound_by_permissions(Job&& job) {
  std::string probe = (std::filesystem::temp_directory_path() / "vessiq-probe-XXXXXX").string();
  if (::mkdtemp(probe.data()) == nullptr || ::chmod(probe.c_str(), 0) != 0)
    return false;
  bool bound = false;
  std::thread thread([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0)
      return;
    const unsigned drop = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
    data[0].effective &= ~drop;
    if (::syscall(SYS_capset, &header, data) != 0)
      return;
    const int fd = ::open(probe.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      return;
    }
    bound = true;
    std::forward<Job>(job)();
  });
  thread.join();
  ::rmdir(probe.c_str());
  return bound;
}

}  // namespace vessiq::testing
