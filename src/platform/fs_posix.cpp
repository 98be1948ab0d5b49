/*
 * Backs the file interface with POSIX system calls, handing back a failed call's `errno` inside
 * the `Result`. Many operations that change the disk first pass through `observe`, which consults
 * one process-wide observer pointer and can refuse them before the system call runs. Listings and
 * tree removal share `read_entries`; the removal adds an explicit walk instead of recursion, so
 * depth costs neither stack nor many descriptors. Atomic writes are built in layers: fill and
 * flush a temporary file, rename it over the target, then flush the folder, and that order is what
 * makes them survive a crash.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/descent_posix.hpp"
#include "platform/fs.hpp"
#include "platform/fs_posix_detail.hpp"
#include "util/utf8.hpp"

namespace vessiq::platform {

namespace {

FileType type_of(mode_t mode) {
  if (S_ISREG(mode)) return FileType::Regular;
  if (S_ISDIR(mode)) return FileType::Directory;
  if (S_ISLNK(mode)) return FileType::Symlink;
  return FileType::Other;
}

FileStatus to_status(const struct stat& st) {
  // Clamping comes before the cast because a negative time would wrap to a huge unsigned value: -5
  // seconds becomes 0, not a date far in the future.
  const auto mtime = st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(st.st_mtim.tv_sec);
  return {type_of(st.st_mode), static_cast<std::uint64_t>(st.st_size), mtime};
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

bool is_dot_or_dotdot(const char* name) {
  // Each byte is read after the one before it is known not to be the terminator, so short names
  // are never overrun. "." and ".." match; ".a" and "..." do not.
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Reads every entry of an open folder, with its type when `types`; the handle owns `dir_fd`.
Result<std::vector<DirEntry>> read_entries(int dir_fd, bool types) {
  // On success the stream owns `dir_fd` and closes it through `DirCloser`; on failure ownership
  // stays here, so the descriptor is closed by hand.
  DirHandle dir(::fdopendir(dir_fd));
  if (!dir) {
    // Saved first, since `close` may overwrite `errno`.
    const int err = errno;
    ::close(dir_fd);
    return fail_errno(err);
  }
  std::vector<DirEntry> out;
  for (;;) {
    // `readdir` returns null both at the end and on failure, and only `errno` tells them apart. It
    // is cleared on each round because the calls made for the previous entry may have left a value
    // in it.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return fail_errno(errno);
      return out;
    }
    if (is_dot_or_dotdot(entry->d_name))
      continue;
    if (!types) {
      // `Other` is a mere placeholder here: the caller asked for no types, and `list_dir_names`
      // drops the field.
      out.push_back({entry->d_name, FileType::Other});
      continue;
    }
    VESSIQ_TRY_ASSIGN(const auto type, detail::entry_type(::dirfd(dir.get()), entry->d_name, entry->d_type));
    if (type)
      out.push_back({entry->d_name, *type});
  }
}

// The folder to flush after a rename. A bare name such as "index.json" has an empty parent, which
// cannot be opened, so it becomes ".".
fs::path folder_of(const fs::path& path) {
  const fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// The observer of `ScopedFileOpObserver`; none in the programs.
std::atomic<FileOpObserver*> g_observer{nullptr};

// Callers run this before their system call and return its error, so a refusal leaves the disk
// unchanged. The acquire load pairs with the release store in `ScopedFileOpObserver`, making the
// observer's prior setup visible to this thread. The pointer is not owned.
Result<void> observe(FileOp op, const fs::path& path, const fs::path& to = {}) {
  FileOpObserver* observer = g_observer.load(std::memory_order_acquire);
  if (observer == nullptr)
    return {};
  return observer->before(op, path, to);
}

// Removes what a folder holds, children before their folder, without recursion and with few descriptors
// open (see `Descent`), so the removal stays below the top folder.
class TreeRemover {
 public:
  explicit TreeRemover(Fd top) : descent_(std::move(top)) {}

  // Empties the top folder but leaves the folder itself to the caller. With a file `f` and nested
  // folders `a/b`, it removes `f` and notes `a`, enters `a` and notes `b`, enters `b`, then finds
  // nothing noted and removes `b` from `a` and `a` from the top. It stops at depth 0 with no names
  // left; the first failure ends the walk with the tree partly removed.
  Result<void> run() {
    VESSIQ_TRY(empty_files());
    while (descent_.depth() > 0 || !descent_.folders().empty()) {
      if (descent_.folders().empty()) {
        VESSIQ_TRY(leave());
        continue;
      }
      // The name is taken off the list before descending, because a successful `enter` makes
      // `folders()` refer to the child's list instead.
      std::string name = std::move(descent_.folders().back());
      descent_.folders().pop_back();
      VESSIQ_TRY(descend(std::move(name)));
    }
    return {};
  }

 private:
  // Goes into the sub-folder `name` of the deepest folder; a link or a file that took its place since the
  // listing is removed as itself, one that vanished is skipped.
  Result<void> descend(std::string name) {
    // Passes a copy, as `name` is still needed below to remove whatever now stands in the folder's
    // place.
    auto entered = descent_.enter(name);
    if (entered)
      return empty_files();
    const std::error_code code = entered.error().code();
    if (code == std::errc::no_such_file_or_directory)
      return {};
    // Opening a link with `O_NOFOLLOW` and `O_DIRECTORY` can give either code depending on the
    // system, and a plain file gives the second. Other errors, such as missing permission, are
    // passed on and nothing is unlinked.
    if (code != std::errc::too_many_symbolic_link_levels && code != std::errc::not_a_directory)
      return entered;
    if (::unlinkat(descent_.fd(), name.c_str(), 0) != 0 && errno != ENOENT)
      return fail_errno(errno);
    return {};
  }

  // Removes everything in the deepest folder but its sub-folders, which it notes.
  Result<void> empty_files() {
    // `read_entries` closes the descriptor it gets, so it receives a duplicate and the walk keeps
    // its own. Both share one read position, which suits this use because a folder is scanned
    // once, right after it is opened.
    const int scan_fd = ::dup(descent_.fd());
    if (scan_fd < 0)
      return fail_errno(errno);
    // The listing is complete before the first removal, so entries are not deleted from under a
    // running `readdir`.
    VESSIQ_TRY_ASSIGN(auto entries, read_entries(scan_fd, true));
    for (auto& entry : entries) {
      if (entry.type == FileType::Directory)
        descent_.folders().push_back(std::move(entry.name));
      else if (::unlinkat(descent_.fd(), entry.name.c_str(), 0) != 0 && errno != ENOENT)
        return fail_errno(errno);
    }
    return {};
  }

  // Removes the deepest folder, now empty, from the one above.
  Result<void> leave() {
    // Stepping up comes first: afterwards `descent_.fd()` is the parent, which is the folder that
    // `unlinkat` needs to remove `name` from.
    VESSIQ_TRY_ASSIGN(const std::string name, descent_.leave());
    if (::unlinkat(descent_.fd(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      return fail_errno(errno);
    return {};
  }

  Descent descent_;
};

Result<void> write_all_fd(int fd, std::string_view data) {
  while (!data.empty()) {
    // `write` may take fewer bytes than offered, so the loop drops what was written and offers the
    // rest. An interrupted call wrote nothing and is simply repeated.
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The path's parts as this system's file system reads them, without the empty part of a trailing separator
// and without "." parts after the first.
std::vector<fs::path> dir_parts(const fs::path& path) {
  std::vector<fs::path> parts;
  // "/a//b/./c/" gives "/", "a", "b", "c". A leading "." is kept because `parts` is still empty
  // then, so "./a" and "a" differ; ".." is kept as an ordinary part.
  for (const auto& part : path)
    if (!part.empty() && (parts.empty() || part != "."))
      parts.push_back(part);
  return parts;
}

}  // namespace

namespace detail {

Result<std::optional<FileType>> entry_type(int dir_fd, const char* name, unsigned char d_type) {
  // Trusting `d_type` where it is given saves one system call per entry. The default case covers
  // the remaining kinds, such as FIFOs, sockets and devices.
  switch (d_type) {
    case DT_REG:
      return FileType::Regular;
    case DT_DIR:
      return FileType::Directory;
    case DT_LNK:
      return FileType::Symlink;
    case DT_UNKNOWN:
      break;
    default:
      return FileType::Other;
  }
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
    return type_of(st.st_mode);
  // An entry deleted since the listing is a success without a value, which lets `read_entries`
  // skip it instead of failing the whole listing.
  if (errno == ENOENT)
    return std::optional<FileType>();
  return fail_errno(errno);
}

}  // namespace detail

ScopedFileOpObserver::ScopedFileOpObserver(FileOpObserver& observer) {
  g_observer.store(&observer, std::memory_order_release);
}

ScopedFileOpObserver::~ScopedFileOpObserver() {
  // Stores null and does not restore an earlier observer, so lifetimes must not overlap.
  g_observer.store(nullptr, std::memory_order_release);
}

Result<FileStatus> stat(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail_errno(errno);
  return to_status(st);
}

Result<FileStatus> lstat(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail_errno(errno);
  return to_status(st);
}

Result<std::vector<DirEntry>> list_dir(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return fail_errno(errno);
  // `read_entries` takes over `fd` and closes it on failure too, so it must not be closed here.
  return read_entries(fd, true);
}

Result<std::vector<std::string>> list_dir_names(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return fail_errno(errno);
  VESSIQ_TRY_ASSIGN(auto entries, read_entries(fd, false));
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (auto& entry : entries)
    names.push_back(std::move(entry.name));
  return names;
}

Result<fs::path> canonicalize(const fs::path& path) {
  // With a null buffer `realpath` allocates the result with `malloc`, hence `free` as the deleter.
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return fail_errno(errno);
  return fs::path(resolved.get());
}

Result<void> create_dir_all(const fs::path& path) {
  // Reported once for the whole chain, however many missing parents get created.
  VESSIQ_TRY(observe(FileOp::CreateDir, path));
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return fail(Error::from_code(ec));
  return {};
}

Result<void> rename_path(const fs::path& from, const fs::path& to) {
  VESSIQ_TRY(observe(FileOp::Rename, from, to));
  if (::rename(from.c_str(), to.c_str()) != 0)
    return fail_errno(errno);
  return {};
}

Result<void> remove_file(const fs::path& path) {
  VESSIQ_TRY(observe(FileOp::RemoveFile, path));
  if (::unlink(path.c_str()) != 0)
    return fail_errno(errno);
  return {};
}

Result<bool> remove_dir_if_empty(const fs::path& path) {
  VESSIQ_TRY(observe(FileOp::RemoveDir, path));
  if (::rmdir(path.c_str()) == 0)
    return true;
  // POSIX allows either code for a folder that still has entries.
  if (errno == ENOTEMPTY || errno == EEXIST)
    return false;
  return fail_errno(errno);
}

Result<void> remove_all_nofollow(const fs::path& path) {
  // The observer sees the tree as one operation; the single removals inside it are not reported.
  VESSIQ_TRY(observe(FileOp::RemoveTree, path));
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    // With these flags a link or a file at the root fails with one of these two codes, and is then
    // unlinked below; any other code is a real failure.
    if (errno != ELOOP && errno != ENOTDIR) return fail_errno(errno);
    // A link or a file: remove it as itself.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail_errno(errno);
    return {};
  }
  VESSIQ_TRY(TreeRemover(Fd(fd)).run());
  // The walk emptied the folder but cannot remove its own top, so that is done by path. If
  // something was added meanwhile, this fails and the folder stays.
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return fail_errno(errno);
  return {};
}

Result<void> make_symlink(const fs::path& target, const fs::path& link) {
  if (::symlink(target.c_str(), link.c_str()) != 0) return fail_errno(errno);
  return {};
}

Result<void> create_empty_file_nofollow(const fs::path& folder, std::string_view name) {
  const fs::path path = folder / name;
  VESSIQ_TRY(observe(FileOp::CreateFile, path));
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0)
    return fail_errno(errno);
  Fd dir(dir_fd);
  const std::string file(name);
  struct stat st {};
  // The result of a failed `fstatat` is ignored on purpose of the flow: a missing name is created
  // by `openat` below, and other problems surface there. A folder also falls through, and opening
  // it for writing fails.
  if (::fstatat(dir.fd, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode) &&
      !S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir.fd, file.c_str(), 0) != 0 && errno != ENOENT)
      return fail_errno(errno);
  }
  // O_NOFOLLOW and O_NONBLOCK keep a link or a FIFO that appeared meanwhile from being opened through.
  const int fd = ::openat(dir.fd, file.c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0)
    return fail_errno(errno);
  ::close(fd);
  return {};
}

Result<std::string> read_file(const fs::path& path) {
  VESSIQ_TRY_ASSIGN(auto file, File::open_read(path));
  std::string out;
  std::byte buffer[64 * 1024];
  for (std::uint64_t offset = 0;;) {
    // Reads until a count of 0 instead of relying on the file's size, so short reads do no harm. A
    // file of 100000 bytes typically takes reads of 65536 and 34464 bytes, then the empty one.
    VESSIQ_TRY_ASSIGN(const auto n, file.read_at(offset, buffer));
    if (n == 0) return out;
    out.append(reinterpret_cast<const char*>(buffer), n);
    offset += n;
  }
}

Result<std::string> read_utf8_file(const fs::path& path) {
  VESSIQ_TRY_ASSIGN(std::string text, read_file(path));
  if (!utf8::is_valid(text))
    return fail("stream did not contain valid UTF-8");
  return text;
}

bool same_dir_text(const fs::path& a, const fs::path& b) {
  return dir_parts(a) == dir_parts(b);
}

fs::path temp_path_for(const fs::path& path) {
  fs::path temp = path;
  temp += ".tmp";
  return temp;
}

Result<void> sync_dir(const fs::path& path) {
  VESSIQ_TRY(observe(FileOp::SyncDir, path));
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail_errno(errno);
  Fd dir(fd);
  if (::fsync(fd) != 0) return fail_errno(errno);
  return {};
}

Result<void> write_atomic(const fs::path& target, std::string_view data) {
  return write_atomic_via(target, temp_path_for(target), data);
}

Result<void> write_replace(const fs::path& target, const fs::path& temp, std::string_view data) {
  {
    VESSIQ_TRY_ASSIGN(auto file, File::create(temp));
    VESSIQ_TRY(file.write_all(data));
    // The data must reach the disk before the rename; otherwise a crash could leave the target's
    // name on incomplete content. The enclosing block also closes the file before it is renamed.
    VESSIQ_TRY(file.sync());
  }
  return rename_path(temp, target);
}

Result<void> write_atomic_via(const fs::path& target, const fs::path& temp, std::string_view data) {
  VESSIQ_TRY(write_replace(target, temp, data));
  return sync_dir(folder_of(target));
}

Result<void> rename_and_sync(const fs::path& from, const fs::path& to) {
  VESSIQ_TRY(rename_path(from, to));
  return sync_dir(folder_of(to));
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // Releases the descriptor held so far, which would otherwise leak. The self-assignment check
    // keeps this from closing the very descriptor about to be kept.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

Result<File> File::open(const fs::path& path, int flags) {
  // Opens that can create a file count as changes to the disk and are observed; plain reads are
  // not.
  if ((flags & O_CREAT) != 0)
    VESSIQ_TRY(observe(FileOp::CreateFile, path));
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0)
    return fail_errno(errno);
  return File(fd, path);
}

Result<File> File::open_read(const fs::path& path) { return open(path, O_RDONLY); }
Result<File> File::open_regular(const fs::path& path) {
  // `O_NONBLOCK` makes opening a FIFO return at once. The type is then checked on the open
  // descriptor, not the path, so the file checked is the file returned, and the flag is cleared
  // again before handing it out.
  VESSIQ_TRY_ASSIGN(File file, open(path, O_RDONLY | O_NONBLOCK));
  struct stat st {};
  if (::fstat(file.fd_, &st) != 0) return fail_errno(errno);
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (::fcntl(file.fd_, F_SETFL, ::fcntl(file.fd_, F_GETFL) & ~O_NONBLOCK) != 0) return fail_errno(errno);
  return file;
}
Result<File> File::open_write(const fs::path& path) { return open(path, O_WRONLY | O_CREAT); }
Result<File> File::create(const fs::path& path) { return open(path, O_WRONLY | O_CREAT | O_TRUNC); }

Result<FileStatus> File::status() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail_errno(errno);
  return to_status(st);
}

Result<void> File::set_len(std::uint64_t length) {
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return fail_errno(errno);
  return {};
}

Result<void> File::sync() {
  VESSIQ_TRY(observe(FileOp::SyncFile, path_));
  if (::fsync(fd_) != 0)
    return fail_errno(errno);
  return {};
}

Result<void> File::write_all(std::string_view data) { return write_all_fd(fd_, data); }

Result<void> File::write_at(std::uint64_t offset, std::span<const std::byte> data) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    // After a short write both the data and the offset advance: if 6 of 10 bytes at offset 100 are
    // taken, the next call writes 4 at 106.
    data = data.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

// Gathers up to 64 non-empty parts per `pwritev` and resumes after short writes, even in the
// middle of a part. With parts of 3, 0 and 5 bytes and 4 bytes written, the first two are passed
// over and `first` is 2 with `skip` 1, so the next call starts at the last part's second byte.
Result<void> File::write_parts_at(std::uint64_t offset, std::span<const std::string> parts) {
  std::size_t first = 0, skip = 0;  // the next byte to write: `skip` bytes into part `first`
  while (first < parts.size()) {
    std::array<iovec, 64> vecs;
    int count = 0;
    for (std::size_t i = first; i < parts.size() && count < static_cast<int>(vecs.size()); ++i) {
      const std::size_t from = i == first ? skip : 0;
      if (parts[i].size() > from)
        vecs[count++] = {const_cast<char*>(parts[i].data()) + from, parts[i].size() - from};
    }
    // Just empty parts remain, so there is nothing left to write.
    if (count == 0)
      break;
    const ssize_t n = ::pwritev(fd_, vecs.data(), count, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return fail_errno(errno);
    }
    // Without this, a call that makes no progress would repeat forever.
    if (n == 0)
      return fail_errno(EIO);
    offset += static_cast<std::uint64_t>(n);
    for (auto left = static_cast<std::size_t>(n); first < parts.size();) {
      const std::size_t rest = parts[first].size() - skip;
      // An empty part has a `rest` of 0 and is stepped over even when `left` is 0. A part written
      // exactly to its end is also passed, so `skip` stays below the size of any part that is
      // resumed.
      if (left < rest) {
        skip += left;
        break;
      }
      left -= rest;
      ++first;
      skip = 0;
    }
  }
  return {};
}

Result<std::size_t> File::read_at(std::uint64_t offset, std::span<std::byte> buffer) const {
  for (;;) {
    const ssize_t n = ::pread(fd_, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    // The count may be below the buffer's size before the end of the file, so callers that need
    // more must call again, as `read_file` does.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail_errno(errno);
  }
}

}  // namespace vessiq::platform
