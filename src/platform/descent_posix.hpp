#pragma once

// A walk down a folder tree of any depth with a handful of descriptors open (POSIX).

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace vessiq::platform {

/// A descriptor closed when it goes; -1 holds none.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd();
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  /// Closes the descriptor held, if any, and holds `f`.
  void reset(int f);
};

/// The chain of folders from a walk's top down to the folder it is in, each with the sub-folders still to
/// visit. Only the top and a few levels stay open (about log2 of the depth); the others are reopened by name
/// from an open one above when the walk comes back up, never through a link and never by "..", so the walk
/// stays below the top.
class Descent {
 public:
  /// Starts at the folder open as `top`, which it takes over.
  explicit Descent(Fd top);

  /// The deepest folder's descriptor, always open.
  int fd() const { return levels_.back().dir.fd; }
  /// How many levels the deepest folder is below the top.
  std::size_t depth() const { return levels_.size() - 1; }
  /// The sub-folders of the deepest folder still to visit; the walk takes them from the back.
  std::vector<std::string>& folders() { return levels_.back().folders; }

  /// Opens the sub-folder `name` of the deepest folder, without following a link, and makes it the deepest.
  /// On failure (the error carries the system's code) nothing changes.
  Result<void> enter(std::string name);
  /// Leaves the deepest folder, which must not be the top, for the one above, reopening what that needs;
  /// returns the name of the folder left.
  Result<std::string> leave();

 private:
  struct Level {
    std::string name;                  // in the folder above; empty at the top
    Fd dir;                            // open only while `is_kept`
    std::vector<std::string> folders;  // sub-folders still to visit
  };

  Result<void> reopen();

  std::vector<Level> levels_;
};

}  // namespace vessiq::platform
