#pragma once
#include "peer/internal.hpp"

// The retry passes of a chunk download: every failed chunk goes to the next peer that offers its file, all
// peers of a pass at once, until it is delivered or has failed `kMaxChunkAttempts` times in all and on every
// peer in the table that offers its file. Each pass
// finds the peers where the peer table holds them now: a peer that moved is tried at its new address, one
// that left the table is passed over. The passes log nothing; their caller reports the final outcomes.

#include <deque>
#include <functional>
#include <vector>

#include "peer/download/chunk.hpp"

namespace vessiq::peer::download {

/// Runs the retry passes over `queue` (chunks whose `attempts` and `peer` tell their failed tries, `peer` by
/// the address the peer had when the download began) and returns the final outcomes in the order recorded,
/// or "download cancelled for game {}". A chunk whose eligible peers have all left fails at once with "No
/// peer left to retry chunk: {}".
rt::Task<Result<std::vector<ChunkOutcome>>> retry_failed_chunks(const ChunkDownloadContext& ctx,
                                                                std::deque<DownloadChunk> queue);

/// The peer a failed chunk tries next: the first peer of `eligible` that is `present`, starting after its
/// last peer and wrapping (so its last peer again when no other is present); from the start when its last
/// peer is not eligible. None when no eligible peer is present.
const SocketAddr* next_peer(const std::vector<SocketAddr>& eligible, const SocketAddr& last,
                            const std::function<bool(const SocketAddr&)>& present);

/// Per peer, in the order the peers first appear, the chunks given to it.
using PeerLists = std::vector<std::pair<SocketAddr, std::vector<DownloadChunk>>>;
/// Appends `chunk` to the list of `peer`, making the list when it is new.
void add_to_peer_list(PeerLists& lists, const SocketAddr& peer, DownloadChunk chunk);
/// The transfer of one peer's list.
PeerTransfer make_transfer(const ChunkDownloadContext& ctx, SocketAddr peer,
                           std::vector<DownloadChunk> chunks);

}  // namespace vessiq::peer::download
