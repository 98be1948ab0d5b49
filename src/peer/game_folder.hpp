#pragma once
#include "peer/internal.hpp"

// The names a game's folder reserves beside the game's own files, and each part's rule for meeting them,
// side by side so that the parts agree. The download compares as a Windows peer would (ASCII case folded,
// trailing dots and spaces dropped); the installer, which only ever creates these names itself, compares them
// byte for byte; "local" is found without regard to case everywhere (Windows peers meet "LOCAL" as "local").

#include <string_view>

namespace vessiq::peer::game_folder {

/// The installed copy.
inline constexpr std::string_view kLocalDir = "local";
/// The start of the installer's own folders beside the installed copy.
inline constexpr std::string_view kLocalPrefix = ".local.";
/// The staging folder a new copy is extracted into.
inline constexpr std::string_view kStagingDir = ".local.installing";
/// The previous copy during an update or an uninstall.
inline constexpr std::string_view kBackupDir = ".local.backup";
/// Player data kept across downloads.
inline constexpr std::string_view kSyncDir = ".sync";
/// The file whose presence makes the folder a downloaded game; written last.
inline constexpr std::string_view kVersionIni = "version.ini";
/// The start of the download's temporary names for "version.ini".
inline constexpr std::string_view kVersionIniPrefix = ".version.ini.";
/// The commit's temporary "version.ini".
inline constexpr std::string_view kVersionIniTmp = ".version.ini.tmp";
/// An earlier "version.ini", set aside while a download runs.
inline constexpr std::string_view kVersionIniDiscarded = ".version.ini.discarded";
/// A download under way: made before the download changes the folder, removed after its commit, so that one
/// left without a "version.ini" beside it marks a download that a crash cut short.
inline constexpr std::string_view kDownloadMarker = ".version.ini.downloading";
/// The ownership marker directly inside a reserved folder the launcher created.
inline constexpr std::string_view kOwnedMarker = ".vessiq_owned";
/// Legacy state a former launcher left in a game's folder (and in the game directory).
inline constexpr std::string_view kLegacyStateDir = ".vessiq";
inline constexpr std::string_view kLegacyStateFile = ".vessiq.json";
inline constexpr std::string_view kLegacyInstalledMarker = ".quorvin_game_installed";

/// "local" without regard to ASCII letter case.
bool is_local_name(std::string_view name);

/// The download's rule: whether a path component may not be written, compared as Windows does. `at_root`: a
/// direct entry of the game's folder, where every name of `is_unshared_entry` and a "version.ini" spelled
/// otherwise are reserved; ".vessiq_owned" is reserved at every depth.
bool is_reserved_for_download(std::string_view name, bool at_root);

/// The download's rule for a discarded game: the direct entries kept ("local" in any case, ".sync",
/// ".local.*"), compared byte for byte but for the case of "local".
bool is_kept_by_discard(std::string_view name);

/// The library listing's rule: whether a direct entry of a game's folder is the launcher's and not the
/// game's. "local" and ".sync" count only as plain folders, the legacy installed marker only as a regular
/// file.
bool is_reserved_in_listing(std::string_view name, bool is_dir, bool is_symlink);

/// The change watcher's rule: whether a change to this direct entry of a game's folder leaves the game's
/// shared files unchanged.
bool is_unshared_entry(std::string_view name);

}  // namespace vessiq::peer::game_folder
