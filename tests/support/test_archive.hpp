#pragma once

// Test stand-ins for the extraction program: a small POSIX tar (ustar) writer and reader, and an `Unpacker`
// that extracts such archives and can fail, pause or block on demand.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "peer/install/transaction.hpp"

namespace vessiq::install_test {

namespace fs = std::filesystem;

struct TarEntry {
  std::string name;  // relative, "/"-separated; a folder ends in "/"
  std::string content;
};

/// Writes a ustar archive with the entries in order.
void write_tar(const fs::path& archive, const std::vector<TarEntry>& entries);
/// Extracts a ustar archive into `destination` (created when missing); refuses absolute and ".." names.
Result<void> extract_tar(const fs::path& archive, const fs::path& destination);

/// Extracts ustar archives. `fail_on`: the archive with this file name fails with "test unpacker refused {}".
/// `block_on`: after extracting that archive, writes "blocked\n" to `block_fd` and never returns (the crash
/// tests kill the process there). `delay`: a pause before each archive.
class TarUnpacker final : public peer::install::Unpacker {
 public:
  std::string fail_on;
  std::string block_on;
  int block_fd = -1;
  std::chrono::microseconds delay{0};

  rt::Task<Result<void>> unpack(fs::path archive, fs::path destination) override;

  /// The file names of the archives asked for, in call order.
  std::vector<std::string> calls() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

/// Every entry below `root` with its type and content (link targets for links), sorted by path, as one text:
/// two trees are byte-identical when their snapshots are equal. A missing root gives "<missing>".
std::string snapshot_tree(const fs::path& root);

}  // namespace vessiq::install_test
