#include "peer/download/planning.hpp"

#include <algorithm>

#include "log/log.hpp"
#include "platform/win_path.hpp"

namespace vessiq::peer::download {

namespace {

constexpr std::string_view kTarget = "vessiq_peer::download::planning";

void settle(db::GameFileDescription& entry, const SettledSizes& sizes) {
  if (entry.is_dir)
    return;
  const auto found = sizes.find(entry.relative_path);
  if (found == sizes.end() || found->second == entry.size)
    return;
  log::warn(kTarget, "Using the size {} that the peers agree on for {} instead of the listed {}",
            found->second, entry.relative_path, entry.size);
  entry.size = found->second;
}

}  // namespace

Result<DownloadPlan> plan_download(std::string_view game_id, std::vector<db::GameFileDescription> files) {
  std::unordered_map<std::string, std::size_t> seen;
  std::vector<db::GameFileDescription> roots;
  DownloadPlan plan;
  plan.files.reserve(files.size());
  for (auto& entry : files) {
    entry.relative_path = platform::winpath::to_forward_slashes(entry.relative_path);
    if (const auto kept = seen.find(entry.relative_path); kept != seen.end()) {
      const auto& first = plan.files[kept->second];
      if (first.game_id != entry.game_id || first.is_dir != entry.is_dir || first.size != entry.size)
        return fail("conflicting duplicate file descriptor for {}", entry.relative_path);
      continue;
    }
    if (entry.is_root_version_ini())
      roots.push_back(entry);
    seen.emplace(entry.relative_path, plan.files.size());
    plan.files.push_back(std::move(entry));
  }
  if (roots.size() != 1)
    return fail("expected exactly one root-level version.ini sentinel for {}, found {}", game_id,
                roots.size());
  plan.version_ini = std::move(roots.front());
  return plan;
}

void apply_settled_sizes(DownloadPlan& plan, const SettledSizes& sizes) {
  if (sizes.empty())
    return;
  for (auto& entry : plan.files)
    settle(entry, sizes);
  if (const auto found = sizes.find(plan.version_ini.relative_path); found != sizes.end())
    plan.version_ini.size = plan.version_ini.is_dir ? plan.version_ini.size : found->second;
}

}  // namespace vessiq::peer::download
