#pragma once
#include "peer/internal.hpp"

// A game's file list for the desktop backend (`GetGame`, `UpdateGame`): from the local folder when it is
// complete and idle, else from every peer that offers the game, asked one after another; each answer is kept
// in the peer table, and the merged lists of the newest-version peers are reported. Log target
// "vessiq_peer::handlers".

#include <string>
#include <vector>

#include "peer/context.hpp"
#include "peer/events.hpp"
#include "peer/net/network.hpp"

namespace vessiq::peer::handlers {

/// The `GetGame` (`update` false) and `UpdateGame` (`update` true) arm of the command loop. A game outside
/// the catalogue is refused with `DownloadGameFilesFailed`.
rt::Task<void> handle_get_game(const PeerCtx& ctx, const EventSender& tx, std::string id, bool update);

/// The task that asks each candidate in order, stores every good answer and reports `GotGameFiles` with the
/// merged lists, or `DownloadGameFilesFailed` when no peer answered.
rt::Task<void> fetch_game_files_from_peers(net::SharedNetwork network, std::vector<proto::SocketAddr> peers,
                                           std::string id, SharedPeerDb peer_db, EventSender tx);

/// What that task reports: asks each candidate in order, stores every good answer and returns the merged
/// lists, or fails with "Failed to retrieve game files for {id} from any peer".
rt::Task<Result<std::vector<db::GameFileDescription>>> gather_game_files(net::SharedNetwork network,
                                                                         std::vector<proto::SocketAddr> peers,
                                                                         std::string id,
                                                                         SharedPeerDb peer_db);

/// One peer's file list for the game (within `net::file_list_bounds`), or the error that names what went
/// wrong.
rt::Task<Result<std::vector<db::GameFileDescription>>> request_game_files(net::SharedNetwork network,
                                                                          proto::SocketAddr addr,
                                                                          std::string id);

/// Keeps one good answer in the peer's entry (an unknown address first gets an entry "addr-{address}").
rt::Task<void> store_peer_game_files(const SharedPeerDb& peer_db, const proto::SocketAddr& addr,
                                     const std::string& id, std::vector<db::GameFileDescription> files);

/// The stored lists of the newest-version peers, one description per forward-slash path (the first met wins).
std::vector<db::GameFileDescription> merge_latest_file_lists(const PeerDb& peer_db, const std::string& id);

}  // namespace vessiq::peer::handlers
