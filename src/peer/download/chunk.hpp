#pragma once
#include "peer/internal.hpp"

// The records that the parts of a download hand each other: a chunk (one byte range of one file, given to one
// peer), its outcome, one peer's transfer and the context of a game's chunk download.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "peer/download/progress.hpp"
#include "peer/download/version_ini.hpp"
#include "peer/events.hpp"
#include "peer/peer_db.hpp"
#include "rt/cancel.hpp"
#include "util/error.hpp"

namespace vessiq::peer::download {

namespace fs = std::filesystem;

/// The largest chunk: every chunk but the last of a file has exactly this length (128 MiB).
inline constexpr std::uint64_t kChunkSize = 134'217'728;
/// Failed tries after which a chunk is given up.
inline constexpr std::uint64_t kMaxChunkAttempts = 3;
/// The most chunks of one peer that have been started and have not finished.
inline constexpr std::size_t kMaxInFlightChunksPerPeer = 4;

struct DownloadChunk {
  /// The file's path as in the plan; also the key into the per-file peer lists.
  std::string relative_path;
  /// The peer the chunk is given to; after a failed try, the peer that tried it.
  SocketAddr peer;
  std::uint64_t offset = 0;
  /// 1 to `kChunkSize`; 0 only for the single chunk of an empty file.
  std::uint64_t length = 0;
  /// Failed tries so far.
  std::uint64_t attempts = 0;
  /// The peers whose tries failed, by their address at the start, in order.
  std::vector<SocketAddr> failed_on{};

  bool operator==(const DownloadChunk&) const = default;
};

struct ChunkOutcome {
  /// The chunk as it was handed to the transfer.
  DownloadChunk chunk;
  /// The peer that was tried.
  SocketAddr peer;
  Result<void> result;
};

/// Told that bytes of a chunk arrived from the peer at this address; false when it could not take the news at
/// once (it is asked again at the next block).
using PeerHeard = std::function<bool(const SocketAddr&)>;

class ChunkBoard;

/// One peer's share of a download, as the scheduler hands it to the transport.
struct PeerTransfer {
  std::vector<DownloadChunk> chunks;
  fs::path game_dir;
  SocketAddr peer;
  std::string game_id;
  rt::CancellationToken cancel;
  std::shared_ptr<DownloadProgress> progress;
  std::shared_ptr<VersionIniSentinel> sentinel;
  /// Told, at most once a second per stream, that the peer is sending; none: nobody is told.
  PeerHeard heard{};
  /// Where the round's chunks stand, when other peers may take the same chunks (see `ChunkBoard`): a chunk
  /// delivered elsewhere is not started, and a running one is stopped once another transfer delivered it.
  std::shared_ptr<ChunkBoard> board{};
};

/// Moves one peer's chunks: one outcome per chunk, or "download cancelled for game {}" once the download's
/// token is cancelled. `download_from_peer` over QUIC is the real one; tests hand in their own.
using PeerFetch = std::function<rt::Task<Result<std::vector<ChunkOutcome>>>(PeerTransfer)>;

/// Per file (forward-slash relative path), the peers that may serve it: those that reported its settled size.
using FilePeers = std::unordered_map<std::string, std::vector<SocketAddr>>;

/// The peer ids of the download's peers, by the address each had when the download began.
using PeerIds = std::unordered_map<SocketAddr, std::string, SocketAddrHash>;

/// What the chunk download of one game works with; lent by the orchestrator and only read.
struct ChunkDownloadContext {
  std::string game_id;
  fs::path game_dir;
  /// The download's peers; never empty.
  std::vector<SocketAddr> peers;
  FilePeers file_peers;
  EventSender events;
  rt::CancellationToken cancel;
  std::shared_ptr<VersionIniSentinel> sentinel;
  std::shared_ptr<DownloadProgress> progress;
  PeerFetch fetch;
  /// The shared peer table, looked up (under its lock, never across a connect) for where the peers in
  /// `peer_ids` are now; none keeps every peer at its address.
  SharedPeerDb peer_db{};
  PeerIds peer_ids{};
};

/// The peers that offer a file: its `file_peers` list, or every peer of the download when it has none.
const std::vector<SocketAddr>& eligible_peers(const ChunkDownloadContext& ctx,
                                              const std::string& relative_path);

/// "download cancelled for game {}".
Error cancelled_error(std::string_view game_id);

}  // namespace vessiq::peer::download
