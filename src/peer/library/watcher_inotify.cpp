// The file-system watcher on Linux inotify. One thread polls the inotify descriptor and an eventfd that stops
// it; `watch` and `unwatch` call inotify directly under the mutex that guards the descriptor-to-path map.

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

#include "peer/library/watcher.hpp"

namespace vessiq::peer::library {
namespace {

// Opening and reading are not asked for, so scanning a watched folder causes no events of its own.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;

// The first matching group wins. A rename between watched folders arrives as two events, one with
// the old name and one with the new, and each becomes a Modify.
ChangeKind kind_of(std::uint32_t mask) {
  if (mask & IN_CREATE)
    return ChangeKind::Create;
  if (mask & (IN_DELETE | IN_DELETE_SELF))
    return ChangeKind::Remove;
  if (mask & (IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF))
    return ChangeKind::Modify;
  if (mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_ACCESS | IN_OPEN))
    return ChangeKind::Access;
  return ChangeKind::Other;
}

// Owns both descriptors and the thread. Callers and the thread share `paths_` under `mutex_`; the
// callback runs on the thread without that mutex.
class InotifyWatcher final : public FsWatcher {
 public:
  InotifyWatcher(int inotify_fd, int stop_fd, Callback callback)
      : inotify_fd_(inotify_fd), stop_fd_(stop_fd), callback_(std::move(callback)) {
    thread_ = std::thread([this] { run(); });
  }

  // The write makes the eventfd readable and wakes `poll`; `join` then waits out a running
  // callback, and only afterwards are the descriptors closed that the thread uses. This must not
  // run inside the callback, since a thread cannot join itself.
  ~InotifyWatcher() override {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(stop_fd_, &one, sizeof one);
    thread_.join();
    ::close(inotify_fd_);
    ::close(stop_fd_);
  }

  Result<void> watch(const fs::path& path) override {
    // Held over both the system call and the map entry: an event for the new descriptor may be
    // read at once, and `deliver` would drop it if the path were not yet known.
    std::lock_guard lock(mutex_);
    const int wd = ::inotify_add_watch(inotify_fd_, path.c_str(), kMask);
    if (wd < 0)
      return fail(Error::from_errno(errno).context(fmt::format("failed to watch {}", path.string())));
    // Two paths of one folder share a descriptor; the later one names its events.
    paths_[wd] = path;
    return {};
  }

  Result<void> unwatch(const fs::path& path) override {
    std::lock_guard lock(mutex_);
    for (auto it = paths_.begin(); it != paths_.end(); ++it) {
      if (it->second != path)
        continue;
      const int wd = it->first;
      // Events still queued for this descriptor, and the IN_IGNORED that the removal itself
      // causes, then find no entry and are dropped.
      paths_.erase(it);
      if (::inotify_rm_watch(inotify_fd_, wd) != 0)
        return fail(Error::from_errno(errno));
      return {};
    }
    return fail("{} is not watched", path.string());
  }

 private:
  void run() {
    alignas(inotify_event) char buffer[64 * 1024];
    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR)
          continue;
        callback_(WatcherError{fmt::format("inotify poll failed: {}", Error::from_errno(errno).message())});
        return;
      }
      // Checked before reading, so a stop leaves queued events undelivered.
      if (fds[1].revents != 0)
        return;
      const ssize_t n = ::read(inotify_fd_, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR)
          continue;
        callback_(WatcherError{fmt::format("inotify read failed: {}", Error::from_errno(errno).message())});
        return;
      }
      for (ssize_t offset = 0; offset < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        // `len` counts the name with its padding, so events differ in size and the next one starts
        // right after it.
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        deliver(*event);
      }
    }
  }

  void deliver(const inotify_event& event) {
    // An overflow event has descriptor -1 and belongs to no path, so it has to be handled before
    // the lookup.
    if (event.mask & IN_Q_OVERFLOW) {
      callback_(WatcherError{"inotify event queue overflowed; some changes were not reported"});
      return;
    }
    fs::path dir;
    {
      std::lock_guard lock(mutex_);
      const auto it = paths_.find(event.wd);
      if (event.mask & IN_IGNORED) {
        if (it != paths_.end())
          paths_.erase(it);
        return;
      }
      if (it == paths_.end())
        return;  // a watch removed while its events were queued
      // Copied so that the mutex is free when the callback runs; a callback that calls `watch` or
      // `unwatch` would otherwise lock it twice.
      dir = it->second;
    }
    ChangeEvent change;
    change.kind = kind_of(event.mask);
    change.paths.push_back(event.len > 0 && event.name[0] != '\0' ? dir / event.name : dir);
    callback_(std::move(change));
  }

  const int inotify_fd_;
  const int stop_fd_;
  const Callback callback_;
  std::mutex mutex_;
  std::map<int, fs::path> paths_;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<FsWatcher>> FsWatcher::create(Callback callback) {
  // Non-blocking, so that a read without events returns EAGAIN and the thread goes back to `poll`,
  // where it can see the stop.
  const int inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd < 0)
    return fail(Error::from_errno(errno));
  const int stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (stop_fd < 0) {
    // Saved first because `close` may change errno.
    const int err = errno;
    ::close(inotify_fd);
    return fail(Error::from_errno(err));
  }
  return std::unique_ptr<FsWatcher>(new InotifyWatcher(inotify_fd, stop_fd, std::move(callback)));
}

}  // namespace vessiq::peer::library
