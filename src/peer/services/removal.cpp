/*
 * Takes lost peers out of the table and deals with what depended on them. A removal is announced
 * first, then the game list is sent, and last the downloads left without any source are stopped,
 * which relies on the table no longer holding the peer.
 */
#include "peer/services/removal.hpp"

#include "log/log.hpp"

namespace vessiq::peer::services {

namespace {
constexpr std::string_view kTarget = "vessiq_peer::services::liveness";
}  // namespace

rt::Task<bool> remove_peer(SharedPeerDb peer_db, EventSender tx, std::string peer_id, std::string reason) {
  std::optional<PeerEntry> removed;
  {
    // The write lock ends with this block, before `emit_peer_lost` is handed the same table.
    auto db = co_await peer_db->write();
    removed = db->remove_lost_peer(peer_id);  // Discovery asks it again for a while
  }
  if (!removed)
    co_return false;
  log::info(kTarget, "{}: {}", reason, removed->addr.to_string());
  co_await emit_peer_lost(std::move(tx), std::move(peer_db), removed->addr);
  co_return true;
}

rt::Task<void> fail_downloads_without_peers(SharedPeerDb peer_db, SharedOperations operations,
                                            EventSender tx) {
  // The ids are gathered before the loop below, which stops downloads and so can change the
  // operations.
  std::vector<std::string> downloading;
  {
    const auto ops = co_await operations->operations();
    for (const auto& [id, kind] : ops) {
      if (kind == OperationKind::Downloading)
        downloading.push_back(id);
    }
  }
  bool removed_any = false;
  for (const auto& id : downloading) {
    {
      auto db = co_await peer_db->read();
      if (!db->peers_with_game(id).empty())
        continue;
    }
    // The two results are separate: a cancelled download whose task still runs gets its event
    // here, but its entry stays and does not count towards the publish below.
    const auto stop = co_await operations->stop_download(id);
    if (stop.cancelled)
      emit_event(tx, events::DownloadGameFilesAllPeersGone{id});
    removed_any = removed_any || stop.operation_removed;
  }
  if (removed_any)
    co_await operations->publish(std::move(tx));
}

rt::Task<void> handle_ping_failure(std::string peer_id, SharedPeerDb peer_db, SharedOperations operations,
                                   EventSender tx, std::string reason) {
  // The awaited value is named first: g++ 12 miscompiles a co_await inside an if condition.
  const bool removed = co_await remove_peer(peer_db, tx, std::move(peer_id), std::move(reason));
  // The peer was already gone, so whoever removed it sends the follow-ups.
  if (!removed)
    co_return;
  co_await emit_peer_game_list(peer_db, tx);
  co_await fail_downloads_without_peers(std::move(peer_db), std::move(operations), std::move(tx));
}

}  // namespace vessiq::peer::services
