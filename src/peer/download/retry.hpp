#pragma once

// The retry passes of a chunk download: every failed chunk goes to the next peer that offers its file, all
// peers of a pass at once, until it is delivered or has failed `kMaxChunkAttempts` times in all. The passes
// log nothing; their caller reports the final outcomes.

#include <deque>
#include <vector>

#include "peer/download/chunk.hpp"

namespace vessiq::peer::download {

/// Runs the retry passes over `queue` (chunks whose `attempts` and `peer` tell their failed tries) and
/// returns the final outcomes in the order recorded, or "download cancelled for game {}".
rt::Task<Result<std::vector<ChunkOutcome>>> retry_failed_chunks(const ChunkDownloadContext& ctx,
                                                                std::deque<DownloadChunk> queue);

/// The peer a failed chunk tries next: the one after its last peer in `eligible`, wrapping; the first when
/// its last peer is not eligible.
const SocketAddr& next_peer(const std::vector<SocketAddr>& eligible, const SocketAddr& last);

/// Per peer, in the order the peers first appear, the chunks given to it.
using PeerLists = std::vector<std::pair<SocketAddr, std::vector<DownloadChunk>>>;
/// Appends `chunk` to the list of `peer`, making the list when it is new.
void add_to_peer_list(PeerLists& lists, const SocketAddr& peer, DownloadChunk chunk);
/// The transfer of one peer's list.
PeerTransfer make_transfer(const ChunkDownloadContext& ctx, SocketAddr peer,
                           std::vector<DownloadChunk> chunks);

}  // namespace vessiq::peer::download
