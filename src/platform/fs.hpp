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

/// The entries of a folder without "." and "..", in the order the file system gives them. An entry whose type
/// cannot be read ends the listing with that error; one that vanished meanwhile is left out.
Result<std::vector<DirEntry>> list_dir(const fs::path& path);
/// The names in a folder, as `list_dir` gives them, without reading any entry's type.
Result<std::vector<std::string>> list_dir_names(const fs::path& path);

/// The absolute path with every link resolved (realpath).
Result<fs::path> canonicalize(const fs::path& path);
/// Creates the folder and its missing parents; an existing folder is no failure.
Result<void> create_dir_all(const fs::path& path);
Result<void> rename_path(const fs::path& from, const fs::path& to);
/// Removes a file or a link; a missing path is a failure (see `Error::is_not_found`).
Result<void> remove_file(const fs::path& path);
/// Removes an empty folder. Returns false, and keeps the folder, when it is not empty.
Result<bool> remove_dir_if_empty(const fs::path& path);
/// Removes a tree without ever following a link: a link (also at the root) is removed as itself and its
/// target stays. A missing path is no failure. Any depth works, with a few descriptors open (one per bit of
/// the depth).
Result<void> remove_all_nofollow(const fs::path& path);
/// Makes `link` a symbolic link to `target` (the stand-in for junctions and reparse points).
Result<void> make_symlink(const fs::path& target, const fs::path& link);

/// Creates `folder`/`name` as an empty regular file, or truncates the regular file there, never through a
/// link: `folder` being a link fails ("Not a directory"), and a link, FIFO, socket or device named `name` is
/// removed and replaced by the file (its target, if any, untouched). A folder named `name` fails.
Result<void> create_empty_file_nofollow(const fs::path& folder, std::string_view name);

/// Reads a whole file.
Result<std::string> read_file(const fs::path& path);
/// Reads a whole file as UTF-8 text; other bytes fail with "stream did not contain valid UTF-8".
Result<std::string> read_utf8_file(const fs::path& path);

/// Whether two paths name the same folder by their text alone, split as this system's file system splits them
/// (here "/" alone separates; a backslash is part of a name): repeated and trailing separators and "."
/// components after the first do not count, every other component compares byte for byte. Touches no file.
bool same_dir_text(const fs::path& a, const fs::path& b);

/// The sibling that atomic writes go through: the path with the extra extension ".tmp" ("index.json.tmp").
fs::path temp_path_for(const fs::path& path);
/// Writes `data` to `temp_path_for(target)`, flushes it to disk, renames it over `target` and flushes the
/// folder. On failure the target keeps its old content, unless only the folder's flush failed; the temporary
/// file may stay behind.
Result<void> write_atomic(const fs::path& target, std::string_view data);
/// Like `write_atomic`, through a temporary path of the caller's choice.
Result<void> write_atomic_via(const fs::path& target, const fs::path& temp, std::string_view data);
/// The first part of `write_atomic_via`: the file written through `temp`, flushed and renamed over `target`,
/// the folder not yet flushed (`sync_dir` of the target's folder completes it).
Result<void> write_replace(const fs::path& target, const fs::path& temp, std::string_view data);
/// Flushes a folder's entries (after a rename into it) to disk.
Result<void> sync_dir(const fs::path& path);
/// Renames within one folder and flushes that folder, so that the rename is on disk before what follows.
Result<void> rename_and_sync(const fs::path& from, const fs::path& to);

/// The operations that change the disk, as a `FileOpObserver` sees them.
enum class FileOp { CreateDir, CreateFile, SyncFile, SyncDir, Rename, RemoveFile, RemoveDir, RemoveTree };

/// Sees each operation of this process that changes the disk just before it runs, and may refuse it: the
/// operation then fails with the returned error and changes nothing. A test seam: tests record the order of
/// operations and inject failures with it; the programs install none.
class FileOpObserver {
 public:
  virtual ~FileOpObserver() = default;
  /// `to` is the destination of a rename, empty otherwise.
  virtual Result<void> before(FileOp op, const fs::path& path, const fs::path& to) = 0;
};

/// Installs an observer for its own lifetime (one at a time; the observer must be thread-safe).
class ScopedFileOpObserver {
 public:
  explicit ScopedFileOpObserver(FileOpObserver& observer);
  ~ScopedFileOpObserver();
  ScopedFileOpObserver(const ScopedFileOpObserver&) = delete;
  ScopedFileOpObserver& operator=(const ScopedFileOpObserver&) = delete;
};

/// An open file; closed when destroyed.
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  static Result<File> open_read(const fs::path& path);
  /// Opens a regular file for reading. Anything else fails with "not a regular file", at once: a FIFO is
  /// never waited on for a writer.
  static Result<File> open_regular(const fs::path& path);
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
  /// Writes all of `parts`, one after another, from `offset` on: one system call for many parts.
  Result<void> write_parts_at(std::uint64_t offset, std::span<const std::string> parts);
  Result<void> write_all(std::string_view data);
  /// Reads up to `buffer.size()` bytes at `offset`; returns the count, 0 at the end.
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buffer) const;

 private:
  File(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  static Result<File> open(const fs::path& path, int flags);
  int fd_ = -1;
  fs::path path_;  // as opened, for `FileOpObserver`
};

}  // namespace vessiq::platform
