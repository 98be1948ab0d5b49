#pragma once
#include "peer/internal.hpp"

// The chunk transport: one peer's share of a download over one QUIC connection, up to four chunks in flight,
// each on a stream of its own, written into the game's files at the chunk's offset as the blocks arrive. The
// root "version.ini" goes into the in-memory sentinel instead. Log target "vessiq_peer::download::transport".
//
// Blocks are written on the blocking pool, and a stream's flow-control credit goes back to the sender only
// once its bytes are written: a peer that outruns the disk waits, nothing piles up in memory beyond the
// receive windows of `download_settings`.

#include <cstdint>
#include <vector>

#include "peer/download/chunk.hpp"
#include "peer/net/network.hpp"
#include "platform/fs.hpp"
#include "quic/quic.hpp"

namespace vessiq::peer::download {

/// The receive window of one download stream: a few MiB, enough for a LAN link's bandwidth-delay product
/// plus a disk write, where the exchanges' windows (128 MiB per stream, 256 MiB per connection) would let a
/// peer run far ahead of the disk.
inline constexpr std::uint64_t kDownloadStreamWindow = 4 << 20;

/// The client settings of a download connection: `client` with stream windows of `kDownloadStreamWindow` and
/// a connection window for `kMaxInFlightChunksPerPeer` of them.
quic::Settings download_settings(quic::Settings client);

/// Fetches one peer's chunks over one connection (keep-alive on). Returns one outcome per chunk, in the order
/// the transfers finished (a failed connection fails every chunk with "peer connection failed: {}"; a stream
/// not opened with its request taken within the network's `chunk_stall_limit`, or that brings less than
/// 64 KiB, or the rest of its chunk when less, in one such limit, fails its chunk with "Stalled chunk
/// download"),
/// or "download cancelled for game {}" once the token is cancelled; running transfers are then stopped and
/// have ended when it returns.
rt::Task<Result<std::vector<ChunkOutcome>>> download_from_peer(PeerTransfer transfer,
                                                               net::SharedNetwork network);

/// `download_from_peer` as the scheduler calls it; `heard` is told of each transfer's peer while it sends
/// (see `PeerTransfer::heard`).
PeerFetch quic_peer_fetch(net::SharedNetwork network, PeerHeard heard = {});

/// Fails with "File integrity check failed: file size {} is less than expected {} (offset: {})" when the file
/// ends before `offset` + `length`; a length of 0 always passes.
Result<void> verify_chunk_on_disk(const platform::File& file, std::uint64_t offset, std::uint64_t length);

}  // namespace vessiq::peer::download
