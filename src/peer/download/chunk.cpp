/*
 * Settles which peers may serve a file, and words the cancellation error.
 */
#include "peer/download/chunk.hpp"

namespace vessiq::peer::download {

const std::vector<SocketAddr>& eligible_peers(const ChunkDownloadContext& ctx,
                                              const std::string& relative_path) {
  const auto found = ctx.file_peers.find(relative_path);
  // An empty list counts as none, so `least_loaded` never divides by zero while `ctx.peers` has
  // entries.
  return found == ctx.file_peers.end() || found->second.empty() ? ctx.peers : found->second;
}

Error cancelled_error(std::string_view game_id) {
  return Error(fmt::format("download cancelled for game {}", game_id));
}

}  // namespace vessiq::peer::download
