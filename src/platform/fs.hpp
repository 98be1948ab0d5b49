#pragma once

// The file operations the launcher needs, behind one small interface. One backend per platform
// (fs_posix.cpp here). Every call returns a `Result`; operating-system failures keep the system's own text.
//
// Links are never followed unless a function says so: listings report an entry's own type, `lstat` reports the
// link itself, and `remove_all_nofollow` removes a link without touching what it points to.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace vessiq::platform {

namespace fs = std::filesystem;

enum class FileType { Regular, Directory, Symlink, Other };

struct FileStatus {
  FileType type;
  std::uint64_t size;
  std::uint64_t mtime_seconds;  // last write, UNIX seconds; times before 1970 give 0
};

/// Metadata following links.
Result<FileStatus> stat(const fs::path& path);
/// Metadata of the path itself; a link reports `Symlink`.
Result<FileStatus> lstat(const fs::path& path);

struct DirEntry {
  std::string name;  // raw bytes as the file system stores them, not necessarily UTF-8
  FileType type;     // the entry's own type: a link is `Symlink`
};

/// The entries of a folder without "." and "..", in the order the file system gives them.
Result<std::vector<DirEntry>> list_dir(const fs::path& path);

/// The absolute path with every link resolved (realpath).
Result<fs::path> canonicalize(const fs::path& path);
/// Creates the folder and its missing parents; an existing folder is no failure.
Result<void> create_dir_all(const fs::path& path);
Result<void> rename_path(const fs::path& from, const fs::path& to);
/// Removes a file or a link; a missing path is a failure (see `Error::is_not_found`).
Result<void> remove_file(const fs::path& path);
/// Removes an empty folder. Returns false, and keeps the folder, when it is not empty.
Result<bool> remove_dir_if_empty(const fs::path& path);
/// Removes a tree without ever following a link: a link (also at the root) is removed as itself and its target
/// stays. A missing path is no failure.
Result<void> remove_all_nofollow(const fs::path& path);
/// Makes `link` a symbolic link to `target` (the stand-in for junctions and reparse points).
Result<void> make_symlink(const fs::path& target, const fs::path& link);

/// Reads a whole file.
Result<std::string> read_file(const fs::path& path);
/// Reads a whole file as UTF-8 text; other bytes fail with "stream did not contain valid UTF-8".
Result<std::string> read_utf8_file(const fs::path& path);

/// The sibling that atomic writes go through: the path with the extra extension ".tmp" ("index.json.tmp").
fs::path temp_path_for(const fs::path& path);
/// Writes `data` to `temp_path_for(target)`, flushes it to disk, renames it over `target` and flushes the folder.
/// On failure the target keeps its old content; the temporary file may stay behind.
Result<void> write_atomic(const fs::path& target, std::string_view data);
/// Like `write_atomic`, through a temporary path of the caller's choice.
Result<void> write_atomic_via(const fs::path& target, const fs::path& temp, std::string_view data);
/// Flushes a folder's entries (after a rename into it) to disk.
Result<void> sync_dir(const fs::path& path);

/// An open file; closed when destroyed.
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  static Result<File> open_read(const fs::path& path);
  /// Opens for writing, creating the file when missing; existing content is kept (no truncation).
  static Result<File> open_write(const fs::path& path);
  /// Creates or truncates the file.
  static Result<File> create(const fs::path& path);

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  Result<FileStatus> status() const;
  /// Sets the file's length, extending with zeros or cutting (pre-allocation).
  Result<void> set_len(std::uint64_t length);
  /// Flushes data and metadata to stable storage.
  Result<void> sync();
  /// Writes all of `data` at `offset`.
  Result<void> write_at(std::uint64_t offset, std::span<const std::byte> data);
  Result<void> write_all(std::string_view data);
  /// Reads up to `buffer.size()` bytes at `offset`; returns the count, 0 at the end.
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buffer);

 private:
  explicit File(int fd) : fd_(fd) {}
  static Result<File> open(const fs::path& path, int flags);
  int fd_ = -1;
};

}  // namespace vessiq::platform
