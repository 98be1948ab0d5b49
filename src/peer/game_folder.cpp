/*
 * Classifies the entry names found in a game's folder, with one predicate per caller, since the
 * download, the discard, the listing and the change watcher each draw the line differently. The
 * download's rule folds a name first and then reuses the watcher's rule on the result; the others
 * take the name as given, apart from the case of "local". The functions hold no state and touch no
 * disk.
 */
#include "peer/game_folder.hpp"

#include <string>

#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace vessiq::peer::game_folder {

namespace {

// The name as Windows compares it: trailing dots and spaces dropped, ASCII letters in lower case.
std::string windows_folded(std::string_view name) {
  // Strips a whole mixed run, so "Local. ." becomes "local"; a name of dots alone, such as "..",
  // becomes empty.
  while (!name.empty() && (name.back() == '.' || name.back() == ' '))
    name.remove_suffix(1);
  return ascii::lowered(name);
}

}  // namespace

bool is_local_name(std::string_view name) {
  return ascii::iequals(name, kLocalDir);
}

bool is_reserved_for_download(std::string_view name, bool at_root) {
  const std::string f = windows_folded(name);
  if (f == kOwnedMarker)
    return true;
  // The folded name is in lower case, as every reserved name is.
  return at_root && (is_unshared_entry(f) || (f == kVersionIni && name != kVersionIni));
}

bool is_kept_by_discard(std::string_view name) {
  return is_local_name(name) || name == kSyncDir || name.starts_with(kLocalPrefix);
}

bool is_reserved_in_listing(std::string_view name, bool is_dir, bool is_symlink) {
  const bool plain_dir = is_dir && !is_symlink;
  const bool regular_file = !is_dir && !is_symlink;
  if (is_local_name(name))
    return plain_dir;
  // Other ".local." names count whatever their type, provided their bytes are valid UTF-8.
  if (name.starts_with(kLocalPrefix))
    return utf8::is_valid(name);
  if (name == kLegacyStateDir || name == kLegacyStateFile || name == kVersionIniTmp ||
      name == kVersionIniDiscarded || name == kDownloadMarker)
    return true;
  if (name == kSyncDir)
    return plain_dir;
  if (name == kLegacyInstalledMarker)
    return regular_file;
  return false;
}

bool is_unshared_entry(std::string_view name) {
  return is_local_name(name) || name == kSyncDir || name.starts_with(kLocalPrefix) ||
         name.starts_with(kVersionIniPrefix) || name == kLegacyInstalledMarker || name == kLegacyStateFile ||
         name == kLegacyStateDir;
}

}  // namespace vessiq::peer::game_folder
