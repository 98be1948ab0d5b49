#pragma once

// The destination folder and every write below it. Nothing that an archive names can reach outside it: entry
// names are split as Windows splits them, absolute names, drives, shares and ".." parts are refused, and each
// folder on the way is opened relative to its parent without following a link, so a link already in the tree
// cannot lead out either.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace vessiq::unrar {

/// An open descriptor, closed when destroyed.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

/// The parts of an entry name ("a//./b" and "a\b" give a, b), or an error for an empty or absolute name, a
/// drive or share, or a ".." part. "\" separates in both formats: the RAR 4 reader turns it into "/", and a
/// RAR 5 name holding one would otherwise become a file that the launcher's library leaves out and no Windows
/// peer can have.
Result<std::vector<std::string>> split_entry_name(std::string_view name);

/// A regular file being written.
class OutFile {
 public:
  explicit OutFile(UniqueFd fd) : fd_(std::move(fd)) {}
  /// Appends all of `data`.
  Result<void> write(const void* data, std::size_t size);
  /// Appends `size` bytes of the file `in` from `offset`, copied by the kernel where it can; else written
  /// from `mapped`, the same bytes in memory.
  Result<void> copy_from(int in, std::uint64_t offset, const char* mapped, std::uint64_t size);
  /// Sets the modification time (when given) and closes the file.
  Result<void> finish(std::optional<struct timespec> mtime);

 private:
  UniqueFd fd_;
};

class DestTree {
 public:
  /// Opens the folder, creating it and its missing parents.
  static Result<DestTree> open(const std::filesystem::path& dir);

  /// Makes the folder `parts` with its missing parents.
  Result<void> make_dir(const std::vector<std::string>& parts) const;
  /// Creates the file `parts` (its folders made as needed), replacing a file of that name, never a folder.
  /// `mode` gets the owner's read and write bits added and loses everything but the permission bits.
  Result<OutFile> create_file(const std::vector<std::string>& parts, mode_t mode) const;
  /// Makes `parts` a hard link to the regular file `target`, which must exist in the tree.
  Result<void> hard_link(const std::vector<std::string>& target, const std::vector<std::string>& parts) const;
  /// Removes the file `parts`, if it is there.
  void remove_file(const std::vector<std::string>& parts) const;

 private:
  explicit DestTree(UniqueFd root) : root_(std::move(root)) {}
  /// The folder that holds the last part, opened part by part without following links.
  Result<UniqueFd> open_parent(const std::vector<std::string>& parts, bool create) const;
  /// Clears the way for a new file or link: removes a file or link of that name; a folder is an error.
  static Result<void> clear_name(int parent, const std::string& name);

  UniqueFd root_;
};

}  // namespace vessiq::unrar
