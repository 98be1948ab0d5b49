#pragma once

// Records the operations of the process that change the disk, in order, and refuses those that a test
// names: a failure of one exact step where the real file system would not fail on its own.

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fs.hpp"

namespace vessiq::testing {

class FileOpRecorder final : public platform::FileOpObserver {
 public:
  using FileOp = platform::FileOp;

  /// Paths in `ops()` are shown relative to `base`.
  explicit FileOpRecorder(std::filesystem::path base) : base_(std::move(base)) {}

  /// Refuses `op` on `path` (or on anything below it) with `err`, after letting `skip` such calls through.
  void refuse(FileOp op, std::filesystem::path path, int err = EIO, int skip = 0) {
    std::lock_guard lock(mutex_);
    refusals_.push_back({op, std::move(path), err, skip});
  }

  /// The operations that ran, one line each: "rename a -> b", "sync-dir a", …; refused ones end in
  /// "(refused)".
  std::vector<std::string> ops() const {
    std::lock_guard lock(mutex_);
    return ops_;
  }

  /// The position of the first line after `from` that is `line`, or -1.
  int find(const std::string& line, int from = 0) const {
    const auto all = ops();
    for (int i = from; i < static_cast<int>(all.size()); ++i)
      if (all[static_cast<std::size_t>(i)] == line)
        return i;
    return -1;
  }

  Result<void> before(FileOp op, const std::filesystem::path& path,
                      const std::filesystem::path& to) override {
    std::lock_guard lock(mutex_);
    std::string line = std::string(name(op)) + " " + shown(path);
    if (!to.empty())
      line += " -> " + shown(to);
    for (auto& rule : refusals_) {
      if (rule.op != op || !below(path, rule.path))
        continue;
      if (rule.skip > 0) {
        --rule.skip;
        continue;
      }
      ops_.push_back(line + " (refused)");
      return fail(Error::from_errno(rule.err));
    }
    ops_.push_back(std::move(line));
    return {};
  }

 private:
  struct Refusal {
    FileOp op;
    std::filesystem::path path;
    int err;
    int skip;
  };

  static const char* name(FileOp op) {
    switch (op) {
      case FileOp::CreateDir:
        return "create-dir";
      case FileOp::CreateFile:
        return "create";
      case FileOp::SyncFile:
        return "sync";
      case FileOp::SyncDir:
        return "sync-dir";
      case FileOp::Rename:
        return "rename";
      case FileOp::RemoveFile:
        return "remove";
      case FileOp::RemoveDir:
        return "remove-dir";
      case FileOp::RemoveTree:
        return "remove-tree";
    }
    return "?";
  }
  static bool below(const std::filesystem::path& path, const std::filesystem::path& top) {
    auto p = path.begin();
    for (auto t = top.begin(); t != top.end(); ++t, ++p)
      if (p == path.end() || *p != *t)
        return false;
    return true;
  }
  std::string shown(const std::filesystem::path& path) const {
    return below(path, base_) ? path.lexically_relative(base_).string() : path.string();
  }

  std::filesystem::path base_;
  mutable std::mutex mutex_;
  std::vector<Refusal> refusals_;
  std::vector<std::string> ops_;
};

/// A recorder installed for the lifetime of the object.
class RecordedFileOps {
 public:
  explicit RecordedFileOps(std::filesystem::path base) : recorder(std::move(base)), guard_(recorder) {}
  FileOpRecorder recorder;

 private:
  platform::ScopedFileOpObserver guard_;
};

}  // namespace vessiq::testing
