#pragma once
#include "peer/internal.hpp"

// One game root, `<game directory>/<game id>`, turned into the `GameSummary` this peer advertises for it
//: a cheap fingerprint of the root's top level decides whether the summary stored in the library
// index is reused or the tree is walked again. Also the predicates installed, downloaded and servable.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "peer/catalog.hpp"
#include "proto/records.hpp"
#include "util/error.hpp"

namespace vessiq::peer::library {

namespace fs = std::filesystem;

/// The game ids of the catalogue (the same type as `PeerCtx::catalog` holds).
/// One archive at the root of a game folder.
struct OvkFingerprint {
  std::string name;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> mtime;  // UNIX seconds

  bool operator==(const OvkFingerprint&) const = default;
};

/// The change detector of one game root: its archives, its "version.ini" and whether "local" is there.
struct GameFingerprint {
  std::vector<OvkFingerprint> ovk_files;  // sorted by name
  std::optional<std::uint64_t> version_mtime;
  std::optional<std::string> version_contents;  // trimmed
  bool local_dir_present = false;

  bool operator==(const GameFingerprint&) const = default;
};

/// One game of the library index: the summary and the fingerprint it was computed from.
struct GameIndexEntry {
  proto::GameSummary summary;
  GameFingerprint fingerprint;

  bool operator==(const GameIndexEntry&) const = default;
};

/// The games of the library index by game id.
using IndexGames = std::map<std::string, GameIndexEntry>;

/// One file as it enters the manifest hash.
struct ManifestEntry {
  std::string path;  // forward slashes
  std::uint64_t size = 0;
};

/// Whether the archive rule holds for a root entry's name: valid UTF-8 and the extension exactly "ovk".
bool is_archive_name(std::string_view name);

/// "local" in the root is a folder (links followed). Never fails.
bool is_game_installed(const fs::path& game_root);
/// "version.ini" in the root is a regular file (links followed). Never fails.
bool is_game_downloaded(const fs::path& game_root);

/// Whether the game's files may be handed out from this machine now. `has_active_operation` is whether the
/// active operations hold the game (the caller holds their read lock and the catalogue's).
bool is_locally_servable(const fs::path& game_dir, const std::string& game_id, bool has_active_operation,
                         const CatalogIds& catalogue_ids);
/// The same with the active-operations map itself (any map keyed by game id).
template <class OperationsMap>
bool is_locally_servable(const fs::path& game_dir, const std::string& game_id,
                         const OperationsMap& active_operations, const CatalogIds& catalogue_ids) {
  return is_locally_servable(game_dir, game_id, active_operations.contains(game_id), catalogue_ids);
}

/// The archives directly in the root, sorted by name; a missing root gives none.
Result<std::vector<OvkFingerprint>> collect_ovk_fingerprints(const fs::path& game_root);
/// The fingerprint of the root; fails only when the archives cannot be collected.
Result<GameFingerprint> fingerprint_game_root(const fs::path& game_root);
/// A fresh summary of the game, with one walk of its tree; fails only when the listing fails.
Result<proto::GameSummary> build_game_summary(const fs::path& game_dir, const std::string& game_id);
/// SipHash-1-3 (keys 0) over the manifest, which the caller has sorted by path, then size.
std::uint64_t compute_manifest_hash(const std::vector<ManifestEntry>& sorted_manifest);

/// What `scan_game_root` found: the summary (none when the folder is not a game of this library) and whether
/// the index changed for this game.
struct RootScan {
  std::optional<proto::GameSummary> summary;
  bool changed = false;
};

/// Scans one game root against its index entry, which it adds, replaces or removes in `index_games`. A
/// failure leaves `index_games` as it was.
Result<RootScan> scan_game_root(const fs::path& game_dir, const std::string& game_id,
                                const CatalogIds& catalogue_ids, IndexGames& index_games);

}  // namespace vessiq::peer::library
