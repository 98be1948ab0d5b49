#pragma once
#include "peer/internal.hpp"

// The `DownloadGameFiles` command and the task one download runs in: the file sizes settled by the peers'
// majority, the Downloading entry with its cancellation token, the download itself (an injected
// `OrchestrateDownload`), and on success the hand-over to the install in the same operation. Log target
// "vessiq_peer::handlers".

#include <filesystem>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "peer/command.hpp"
#include "peer/context.hpp"
#include "peer/download/chunk.hpp"
#include "peer/events.hpp"

namespace vessiq::peer::handlers {

using download::FilePeers;

/// Downloads a game's files from `peers` into `game_dir`/`game_id`: sends `DownloadGameFilesBegin`, the
/// progress and chunk events, writes "version.ini" last, cleans up after a cancellation of `cancel`, and
/// returns success or the error. Every argument is owned by the call (a coroutine that takes references must
/// be wrapped by one that owns them).
using OrchestrateDownload = std::function<rt::Task<Result<void>>(
    std::string game_id, std::vector<db::GameFileDescription> files, std::filesystem::path game_dir,
    std::vector<proto::SocketAddr> peers, FilePeers file_peers, EventSender event_tx,
    rt::CancellationToken cancel)>;

/// The `DownloadGameFiles` arm of the command loop; a download that ends well goes on to the install. It
/// starts a tracked task for the size check and the download and returns at once, so a long file list does
/// not hold up the commands after it.
rt::Task<void> handle_download_game_files(const PeerCtx& ctx, const EventSender& tx,
                                          const OrchestrateDownload& orchestrate,
                                          commands::DownloadGameFiles command);

/// What a download of one game takes from the peers' majority: the file list with the settled sizes, the
/// trusted peers (possibly none) and, per file, the peers that reported its settled size.
struct SettledDownload {
  std::vector<db::GameFileDescription> files;
  std::vector<proto::SocketAddr> peers;
  FilePeers file_peers;
};

/// Settles the sizes of game `id` by the majority of the newest-version file lists in the table and applies
/// them to `requested` (the validated list when `requested` is empty). Fails with "File size majority
/// validation failed for {id}: ..." or, for an empty list, "No validated file descriptions available to
/// download game {id}; request metadata first".
rt::Task<Result<SettledDownload>> settle_download(SharedPeerDb peer_db, std::string id,
                                                  std::vector<db::GameFileDescription> requested);

/// Why a download whose majority left no trusted peer cannot start.
Error no_trusted_peers(std::string_view id);

/// The file list to download: `requested` when it is not empty, else the validated list; each path the
/// peers' majority settled becomes a file of the settled size (other folders and files keep theirs).
std::vector<db::GameFileDescription> files_to_download(std::vector<db::GameFileDescription> requested,
                                                       std::vector<db::GameFileDescription> validated);

}  // namespace vessiq::peer::handlers
