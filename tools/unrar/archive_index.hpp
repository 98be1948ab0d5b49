#pragma once

// Our own walk over the block headers of a RAR 4 or RAR 5 archive and its volume set, made before a byte is
// extracted. It finds what the reading library does not check or does not tell: every volume of the set
// present and in order, encryption (refused at once), and the CRC32 of each file's data as its header records
// it, so that stored data can be verified.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "util/error.hpp"

namespace vessiq::unrar {

/// Where a part of an entry's data lies: a byte range of one volume.
struct DataSpan {
  std::size_t volume = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

/// One entry as the headers describe it; the parts of a file split across volumes are joined.
struct IndexEntry {
  std::string name;  // as stored, for messages
  bool is_dir = false;
  bool stored = false;  // data kept without compression: the spans hold exactly the file's bytes
  std::uint64_t unpacked_size = 0;
  std::optional<std::uint32_t> crc32;  // of the whole unpacked data, when the header has one
  std::vector<DataSpan> data;          // the data area of each part, in order
};

/// One volume of the set, open: extraction reads the very files that were indexed.
struct VolumeFile {
  std::filesystem::path path;
  platform::File file;
  std::uint64_t size = 0;
};

struct ArchiveIndex {
  int format = 0;                              // 4 or 5
  std::vector<VolumeFile> volumes;             // the archive first, then its later volumes in order
  std::vector<IndexEntry> entries;             // file headers in archive order, service headers left out
  std::optional<std::filesystem::path> first;  // set when the archive is a later volume: the set's first
};

/// Walks `archive` (an absolute path) and, when it is the first volume of a set, every later volume, checking
/// each header's CRC. Fails on a missing or foreign volume, a truncated or damaged header, and encryption.
/// When `archive` is a later volume, only `first` is filled, with the name of the set's first volume.
Result<ArchiveIndex> index_archive(const std::filesystem::path& archive);

}  // namespace vessiq::unrar
