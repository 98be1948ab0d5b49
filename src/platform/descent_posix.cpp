#include "platform/descent_posix.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cerrno>

namespace vessiq::platform {
namespace {

constexpr int kOpenDir = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Whether the folder at `depth` stays open while the deepest one is at `deepest`: the top, and each depth
// that clearing the lowest set bits of `deepest` one by one gives (one per set bit). Going one deeper only
// closes folders; coming back up reopens the closed ones below the deepest open one, about log2(depth)
// openings a level over the whole walk.
bool is_kept(std::size_t depth, std::size_t deepest) {
  if (depth == 0)
    return true;
  const int low = std::countr_zero(depth);
  return (deepest >> low) << low == depth;
}

}  // namespace

Fd::~Fd() {
  reset(-1);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other)
    reset(std::exchange(other.fd, -1));
  return *this;
}

void Fd::reset(int f) {
  if (fd >= 0)
    ::close(fd);
  fd = f;
}

Descent::Descent(Fd top) {
  levels_.push_back({{}, std::move(top), {}});
}

Result<void> Descent::enter(std::string name) {
  Fd child(::openat(fd(), name.c_str(), kOpenDir));
  if (child.fd < 0)
    return fail_errno(errno);
  levels_.push_back({std::move(name), std::move(child), {}});
  for (std::size_t level = depth() - 1; level > 0; level &= level - 1)
    if (!is_kept(level, depth()))
      levels_[level].dir = Fd(-1);
  return {};
}

Result<std::string> Descent::leave() {
  std::string name = std::move(levels_.back().name);
  levels_.pop_back();
  VESSIQ_TRY(reopen());
  return name;
}

// Opens the kept folders that are closed again, by name from the deepest open one down.
Result<void> Descent::reopen() {
  std::size_t open = depth();
  while (levels_[open].dir.fd < 0)
    --open;
  Fd passing(-1);  // the folder last opened on the way, when it is not kept
  for (std::size_t level = open + 1; level <= depth(); ++level) {
    const int parent = levels_[level - 1].dir.fd >= 0 ? levels_[level - 1].dir.fd : passing.fd;
    Fd dir(::openat(parent, levels_[level].name.c_str(), kOpenDir));
    if (dir.fd < 0)
      return fail_errno(errno);
    if (is_kept(level, depth()))
      levels_[level].dir = std::move(dir);
    else
      passing = std::move(dir);
  }
  return {};
}

}  // namespace vessiq::platform
