/*
 * Turns a raw file list into a plan in one pass, with seen mapping each normalised path to its
 * index in plan.files; the sentinel count is tested after the pass.
 */
#include "peer/download/planning.hpp"

#include <algorithm>

#include "json/debug_format.hpp"
#include "platform/win_path.hpp"

namespace vessiq::peer::download {

Result<DownloadPlan> plan_download(std::string_view game_id, std::vector<db::GameFileDescription> files) {
  std::unordered_map<std::string, std::size_t> seen;
  std::vector<db::GameFileDescription> roots;
  DownloadPlan plan;
  plan.files.reserve(files.size());
  for (auto& entry : files) {
    entry.relative_path = platform::winpath::to_forward_slashes(entry.relative_path);
    // Runs before the sentinel test, so a root version.ini listed twice with equal fields counts
    // once.
    if (const auto kept = seen.find(entry.relative_path); kept != seen.end()) {
      const auto& first = plan.files[kept->second];
      if (first.game_id != entry.game_id || first.is_dir != entry.is_dir || first.size != entry.size)
        return fail("conflicting duplicate file descriptor for {}", json::bounded_text(entry.relative_path));
      continue;
    }
    if (entry.is_root_version_ini())
      roots.push_back(entry);
    // Must come before the push: the size is the index this entry is about to take, and the move
    // gives its path away.
    seen.emplace(entry.relative_path, plan.files.size());
    plan.files.push_back(std::move(entry));
  }
  if (roots.size() != 1)
    return fail("expected exactly one root-level version.ini sentinel for {}, found {}", game_id,
                roots.size());
  plan.version_ini = std::move(roots.front());
  return plan;
}

}  // namespace vessiq::peer::download
