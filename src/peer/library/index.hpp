#pragma once
#include "peer/internal.hpp"

// The library index "index.json" in the folder "local_library" of the state directory: the
// summary and fingerprint of every game folder as of the last save, and the library revision.

#include <cstdint>
#include <filesystem>
#include <string>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "peer/library/game_root.hpp"
#include "rt/runtime.hpp"
#include "util/error.hpp"

namespace vessiq::peer::library {

namespace fs = std::filesystem;

/// The stored library: the revision at the last save and one entry per game folder.
struct LibraryIndex {
  std::uint64_t revision = 0;
  IndexGames games;

  bool operator==(const LibraryIndex&) const = default;
};

/// `state_dir`/local_library/index.json.
fs::path library_index_path(const fs::path& state_dir);

/// The exact file content: pretty JSON, members in field order, no line break at the end.
std::string serialize_library_index(const LibraryIndex& index);
/// Parses a whole file (object or array forms). The error names line and column.
json::ParseResult<LibraryIndex> parse_library_index(std::string_view text);

void write_json(json::Writer& w, const OvkFingerprint& ovk);
void write_json(json::Writer& w, const GameFingerprint& fingerprint);
void write_json(json::Writer& w, const GameIndexEntry& entry);
void write_json(json::Writer& w, const LibraryIndex& index);
OvkFingerprint read_ovk_fingerprint(json::Reader& r);
GameFingerprint read_game_fingerprint(json::Reader& r);
GameIndexEntry read_game_index_entry(json::Reader& r);
LibraryIndex read_library_index(json::Reader& r);

/// Deletes a stale temporary sibling, then reads and parses the index. Never fails: a missing file gives the
/// empty index silently, any other problem the empty index and one WARN (target `vessiq_peer::local_games`).
LibraryIndex load_library_index_blocking(const fs::path& index_path);
/// Creates the folder, writes index.json.tmp, flushes it and renames it onto the index, then flushes the
/// folder. The first failing step up to the rename is the result; until the rename the old file stays intact.
/// A failed flush of the folder leaves the index saved: it is logged as a warning and the save succeeds.
Result<void> save_library_index_blocking(const fs::path& index_path, const LibraryIndex& index);

/// The same two as tasks on the blocking pool.
rt::Task<LibraryIndex> load_library_index(fs::path index_path);
rt::Task<Result<void>> save_library_index(fs::path index_path, LibraryIndex index);

}  // namespace vessiq::peer::library
