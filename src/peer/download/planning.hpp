#pragma once
#include "peer/internal.hpp"

// The plan of one game's download: the file list of the download command with its paths normalised, repeated
// entries removed, contradictory ones refused, and exactly one root "version.ini". Log target
// "vessiq_peer::download::planning".

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/game.hpp"
#include "util/error.hpp"

namespace vessiq::peer::download {

struct DownloadPlan {
  /// A copy of the single root "version.ini" entry, with its normalised path.
  db::GameFileDescription version_ini;
  /// Every entry that survives de-duplication, in the order of its first appearance, paths normalised (every
  /// backslash a forward slash). The root "version.ini" and the directory entries are in it too.
  std::vector<db::GameFileDescription> files;
};

/// Makes the plan. Fails with "conflicting duplicate file descriptor for {}" when one normalised path comes
/// twice with a different game id, kind or size, and with "expected exactly one root-level version.ini
/// sentinel for {}, found {}" unless exactly one root "version.ini" is listed. `game_id` names the game in
/// that error only.
Result<DownloadPlan> plan_download(std::string_view game_id, std::vector<db::GameFileDescription> files);

}  // namespace vessiq::peer::download
