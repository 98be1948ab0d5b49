#pragma once

// Extraction of an indexed RAR archive through libarchive (RAR 4 and RAR 5 readers only) into a destination
// tree. Every entry is checked against the archive's own index; stored and compressed data alike are checked
// against the CRC32 of their header.

#include <cstdio>

#include "archive_index.hpp"
#include "dest_tree.hpp"

namespace vessiq::unrar {

/// Extracts every entry of `index` into `dest`, printing one line per entry to `out`. Stops at the first
/// entry that fails: a link that is not a hard link inside the tree, a name that leaves it, data that does
/// not match its checksum, or any reader result other than OK.
Result<void> extract_archive(const ArchiveIndex& index, const DestTree& dest, std::FILE* out);

}  // namespace vessiq::unrar
