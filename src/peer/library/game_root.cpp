/*
 * Decides whether the stored summary of a game folder still holds and computes a new one when it
 * does not. `scan_game_root` takes a fingerprint, compares it with the index entry and calls
 * `build_game_summary`, which walks the whole tree, only on a mismatch. The fingerprint covers the
 * archives, "version.ini" and the presence of "local", so a change to other files alone does not
 * cause a walk. The caller's index map is the only state kept between scans.
 */
#include "peer/library/game_root.hpp"

#include <algorithm>

#include "db/version_ini.hpp"
#include "log/log.hpp"
#include "peer/game_folder.hpp"
#include "peer/library/listing.hpp"
#include "peer/library/siphash.hpp"
#include "platform/fs.hpp"
#include "platform/win_path.hpp"
#include "util/utf8.hpp"

namespace vessiq::peer::library {
namespace {

constexpr std::string_view kTarget = "vessiq_peer::local_games";

}  // namespace

bool is_archive_name(std::string_view name) {
  // The last dot counts: "a.b.ovk" passes, while ".ovk" (dot at 0), "ovk" (no dot) and "a.OVK"
  // (case differs) do not.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0)
    return false;
  return name.substr(dot + 1) == "ovk" && utf8::is_valid(name);
}

bool is_game_installed(const fs::path& game_root) {
  // Any error of the stat, not just a missing entry, counts as not installed.
  const auto status = platform::stat(game_root / game_folder::kLocalDir);
  return status && status->type == platform::FileType::Directory;
}

bool is_game_downloaded(const fs::path& game_root) {
  const auto status = platform::stat(game_root / game_folder::kVersionIni);
  return status && status->type == platform::FileType::Regular;
}

bool is_locally_servable(const fs::path& game_dir, const std::string& game_id, bool has_active_operation,
                         const CatalogIds& catalogue_ids) {
  if (!catalogue_ids.contains(game_id)) {
    log::debug(kTarget, "Not serving game {} locally because it is not in the catalog", game_id);
    return false;
  }
  if (has_active_operation) {
    log::debug(kTarget, "Not serving game {} locally because an operation is active", game_id);
    return false;
  }
  // The disk is asked last, so a game refused by either check in memory costs no stat.
  return is_game_downloaded(game_dir / game_id);
}

Result<std::vector<OvkFingerprint>> collect_ovk_fingerprints(const fs::path& game_root) {
  auto entries = platform::list_dir(game_root);
  if (!entries) {
    if (entries.error().is_not_found())
      return std::vector<OvkFingerprint>();
    return fail(std::move(entries).error());
  }
  std::vector<OvkFingerprint> out;
  for (const auto& entry : *entries) {
    if (entry.type != platform::FileType::Regular || !is_archive_name(entry.name))
      continue;
    // An archive that vanishes between the listing and this call fails the whole collection
    // instead of shortening the list.
    VESSIQ_TRY_ASSIGN(const auto status, platform::lstat(game_root / entry.name));
    out.push_back(OvkFingerprint{entry.name, status.size, status.mtime_seconds});
  }
  // Fingerprints are compared element by element, so the same archives listed in another order
  // would otherwise look like a change.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

Result<GameFingerprint> fingerprint_game_root(const fs::path& game_root) {
  GameFingerprint fp;
  VESSIQ_TRY_ASSIGN(fp.ovk_files, collect_ovk_fingerprints(game_root));
  const fs::path version = game_root / game_folder::kVersionIni;
  const auto status = platform::stat(version);
  // Only a regular file is read: a FIFO or device of that name would block the read (it counts as absent).
  if (status && status->type == platform::FileType::Regular) {
    // The time counts whole seconds, so the contents are kept beside it: an edit within the same
    // second still alters the fingerprint. If the read below fails, the time stays set and the
    // contents stay none, and a later successful read shows up as a change.
    fp.version_mtime = status->mtime_seconds;
    auto text = platform::read_utf8_file(version);
    if (!text) {
      log::warn(kTarget, "Failed to read {} for fingerprinting: {}", version.string(), text.error());
    } else {
      fp.version_contents = std::string(utf8::trim_white_space(*text));
    }
  }
  fp.local_dir_present = is_game_installed(game_root);
  return fp;
}

std::uint64_t compute_manifest_hash(const std::vector<ManifestEntry>& sorted_manifest) {
  SipHasher13 hasher;
  for (const auto& entry : sorted_manifest) {
    hasher.write(entry.path);
    // Valid UTF-8 never contains the byte 0xff, so it marks where the path ends and the size
    // begins.
    hasher.write_u8(0xff);
    hasher.write_u64(entry.size);
    hasher.write_u8(0);  // the directory flag: only files enter
  }
  return hasher.finish();
}

Result<proto::GameSummary> build_game_summary(const fs::path& game_dir, const std::string& game_id) {
  const fs::path root = game_dir / game_id;
  proto::GameSummary summary;
  summary.id = game_id;
  summary.name = game_id;
  summary.downloaded = is_game_downloaded(root);
  summary.installed = is_game_installed(root);
  if (summary.downloaded) {
    auto version = db::read_version_ini(root);
    if (!version) {
      // An unreadable version does not stop the summary: the game still counts as downloaded and
      // `ovk_version` keeps its default.
      log::warn(kTarget, "Failed to read version.ini for downloaded game {}: {}", game_id, version.error());
    } else {
      summary.ovk_version = std::move(*version);
    }
  }
  auto listing = list_game_files_blocking(game_id, game_dir);
  if (!listing)
    return fail(listing.error().to_error());
  std::vector<ManifestEntry> manifest;
  manifest.reserve(listing->size());
  for (auto& file : *listing) {
    if (file.is_dir)
      continue;
    summary.size += file.size;
    // Separators are unified before the sort because they affect the order: "a/b" sorts before
    // "aB", but "a\b" would sort after it, and the hash depends on the order.
    manifest.push_back(ManifestEntry{platform::winpath::to_forward_slashes(file.relative_path), file.size});
  }
  std::sort(manifest.begin(), manifest.end(), [](const ManifestEntry& a, const ManifestEntry& b) {
    return a.path != b.path ? a.path < b.path : a.size < b.size;
  });
  summary.manifest_hash = compute_manifest_hash(manifest);
  summary.availability = summary.downloaded ? db::Availability::Ready : db::Availability::LocalOnly;
  return summary;
}

Result<RootScan> scan_game_root(const fs::path& game_dir, const std::string& game_id,
                                const CatalogIds& catalogue_ids, IndexGames& index_games) {
  // A game outside the catalogue loses its entry; `erase` returns 0 when there was none, so
  // `changed` is true only if something was removed.
  if (!catalogue_ids.contains(game_id))
    return RootScan{std::nullopt, index_games.erase(game_id) > 0};
  const fs::path root = game_dir / game_id;
  // Taken before the walk, so a top-level change made during the walk mismatches at the next scan
  // and the summary is rebuilt.
  VESSIQ_TRY_ASSIGN(GameFingerprint fingerprint, fingerprint_game_root(root));
  // A missing folder ends up here too: it yields no archives, no version time and no "local".
  if (fingerprint.ovk_files.empty() && !fingerprint.version_mtime && !fingerprint.local_dir_present)
    return RootScan{std::nullopt, index_games.erase(game_id) > 0};

  RootScan result;
  const auto stored = index_games.find(game_id);
  if (stored != index_games.end() && stored->second.fingerprint == fingerprint) {
    result.summary = stored->second.summary;
  } else {
    result.changed = true;
    VESSIQ_TRY_ASSIGN(result.summary, build_game_summary(game_dir, game_id));
  }
  if (stored != index_games.end() && stored->second.summary.manifest_hash != result.summary->manifest_hash)
    result.changed = true;
  // Both steps that can fail lie before this write. When the summary was reused, it stores equal
  // values.
  index_games[game_id] = GameIndexEntry{*result.summary, std::move(fingerprint)};
  return result;
}

}  // namespace vessiq::peer::library
