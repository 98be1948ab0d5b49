#pragma once

// One game's download from the file list of a download command to the committed "version.ini": checks, the
// plan and the sentinel, the preparation of the game's folder, pre-allocation, `DownloadGameFilesBegin`, the
// chunk download under progress reports, and the commit. A cancelled download leaves nothing of itself in the
// game's folder but the installed copy and the install's reserved entries. Log target
// "vessiq_peer::download::orchestrator".

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "db/game.hpp"
#include "peer/download/chunk.hpp"
#include "peer/download/planning.hpp"
#include "peer/download/retry.hpp"
#include "peer/peer_db.hpp"

namespace vessiq::peer::download {

/// Where a download's bytes come from, as the peers' file-size reports settled it.
struct DownloadSources {
  /// The peers to download from, in order; a download without peers is refused.
  std::vector<SocketAddr> peers{};
  /// Per file, the peers that reported its settled size; a file without an entry may come from any peer.
  FilePeers file_peers{};
  /// Per file, the settled size, which replaces the size in the file list.
  SettledSizes settled_sizes{};
};

/// The sources of a majority validation: its trusted peers, its per-file peers and its validated sizes.
DownloadSources sources_from(const MajorityValidation& validation);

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
/// error of the step that failed. It returns only after every transfer it started has ended.
rt::Task<Result<void>> orchestrate_download(std::string game_id, std::vector<db::GameFileDescription> files,
                                            fs::path game_dir, DownloadSources sources, EventSender events,
                                            rt::CancellationToken cancel, DownloadOptions options);

/// Cuts every file into chunks of at most `kChunkSize` and gives each to the eligible peer with the fewest
/// bytes so far, starting the search at a peer that rotates with every chunk. Per peer, in order of first
/// use.
PeerLists assign_chunks(const std::vector<db::GameFileDescription>& files, const ChunkDownloadContext& ctx);

/// Moves every chunk of `files` (the plan's list) from the peers: one task per peer, then the retry passes.
/// Sends `DownloadGameFileChunkFinished` per delivered chunk. Returns success, the failure recorded last, or
/// "download cancelled for game {}"; every task it started has ended when it returns.
rt::Task<Result<void>> download_all_chunks(std::vector<db::GameFileDescription> files,
                                           const ChunkDownloadContext& ctx);

/// Discards a cancelled download's payload (`discard_download_payload`), logging WARN when that fails.
rt::Task<void> discard_cancelled_download(fs::path game_dir, std::string game_id);

}  // namespace vessiq::peer::download
