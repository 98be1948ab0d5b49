#pragma once
#include "peer/internal.hpp"

// One game's download from the file list of a download command to the committed "version.ini": checks, the
// plan and the sentinel, the preparation of the game's folder, pre-allocation, `DownloadGameFilesBegin`, the
// chunk download under progress reports, and the commit. A cancelled or failed download leaves nothing of
// itself in the game's folder but the installed copy and the install's reserved entries. Log target
// "vessiq_peer::download::orchestrator".

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/game.hpp"
#include "peer/download/chunk.hpp"
#include "peer/download/planning.hpp"
#include "peer/download/retry.hpp"
#include "peer/peer_db.hpp"

namespace vessiq::peer::download {

/// Where a download's bytes come from, as the peers' file-size reports settled it. The file list handed to
/// the download carries the settled sizes already (`handlers::files_to_download`).
struct DownloadSources {
  /// The peers to download from, in order; a download without peers is refused.
  std::vector<SocketAddr> peers{};
  /// Per file, the peers that reported its settled size; a file without an entry may come from any peer.
  FilePeers file_peers{};
  /// The peer table, when the peers are in it: chunks are fetched from where it holds the peers when each
  /// pass of chunks begins, and not from a peer that has left it.
  SharedPeerDb peer_db{};
};

struct DownloadOptions {
  /// Moves one peer's chunks (`quic_peer_fetch` for the real transport).
  PeerFetch fetch{};
  rt::Duration progress_interval = std::chrono::milliseconds(500);
  /// Called just before the token is tested at each cancellation checkpoint: "prepared" (the game's folder is
  /// ready), "allocated" (every file has its length), "transferred" (every chunk has arrived). For tests.
  std::function<void(std::string_view)> checkpoint{};
};

/// Downloads the game `game_id` into `game_dir`/`game_id`. Every path of the list must lie inside the game's
/// own folder (see `check_game_path`); a list that breaks the rule is refused before anything on disk
/// changes. Fails with "no peers available for game {}", "download cancelled for game {}" (the caller tells a
/// cancellation by the token, not by the text), "channel closed" when the event receiver is gone, or the
/// error of the step that failed; once the game's folder is prepared, a failure discards the payload as a
/// cancellation does. It returns only after every transfer it started has ended.
rt::Task<Result<void>> orchestrate_download(std::string game_id, std::vector<db::GameFileDescription> files,
                                            fs::path game_dir, DownloadSources sources, EventSender events,
                                            rt::CancellationToken cancel, DownloadOptions options);

/// The most chunks a download holds at once (128 GiB of them): a game is moved a round of chunks at a time,
/// so that what a download holds never grows with the sizes its file list declares.
inline constexpr std::size_t kChunksPerRound = 1024;

/// Cuts the files into chunks of at most `kChunkSize`, a round at a time, and gives each to the eligible peer
/// with the fewest bytes so far, starting the search at a peer that rotates with every chunk. Borrows both
/// arguments.
class ChunkAssigner {
 public:
  ChunkAssigner(const std::vector<db::GameFileDescription>& files, const ChunkDownloadContext& ctx)
      : files_(files), ctx_(ctx) {}

  /// The next at most `max_chunks` chunks, per peer in order of first use; empty once every file is cut.
  PeerLists next_round(std::size_t max_chunks = kChunksPerRound);

 private:
  std::optional<DownloadChunk> next_chunk();
  const SocketAddr& least_loaded(const std::vector<SocketAddr>& eligible) const;

  const std::vector<db::GameFileDescription>& files_;
  const ChunkDownloadContext& ctx_;
  std::size_t file_ = 0;      // the file being cut
  std::uint64_t offset_ = 0;  // of its next chunk
  std::uint64_t counter_ = 0;
  std::unordered_map<SocketAddr, std::uint64_t, SocketAddrHash> assigned_;
};

/// Moves every chunk of `files` (the plan's list) from the peers, a round of `kChunksPerRound` chunks at a
/// time: one task per peer, then the retry passes; a round with a failure is the last. Sends
/// `DownloadGameFileChunkFinished` per delivered chunk. Returns success, the failure recorded last, or
/// "download cancelled for game {}"; every task it started has ended when it returns.
rt::Task<Result<void>> download_all_chunks(std::vector<db::GameFileDescription> files,
                                           const ChunkDownloadContext& ctx);

/// Discards a cancelled download's payload (`discard_download_payload`), logging WARN when that fails.
rt::Task<void> discard_cancelled_download(fs::path game_dir, std::string game_id);

}  // namespace vessiq::peer::download
