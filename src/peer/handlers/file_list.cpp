/*
 * Answers requests for a game's file list, from the local folder when that is allowed and
 * possible, otherwise from peers. The command handler only picks the candidate addresses and
 * starts a task; the task asks the peers in turn and stores each good answer in the shared peer
 * table. The reported list is then built from that table rather than from the answers themselves,
 * so storing has to come before merging. Locks on the table are held for short blocks and not
 * across a network exchange.
 */
#include "peer/handlers/file_list.hpp"

#include <unordered_set>

#include "json/debug_format.hpp"
#include "log/log.hpp"
#include "peer/handlers/local_game.hpp"
#include "peer/handlers/refusals.hpp"
#include "peer/handlers/target.hpp"
#include "peer/handlers/tasks.hpp"
#include "peer/library/listing.hpp"
#include "peer/net/network.hpp"
#include "platform/win_path.hpp"

namespace vessiq::peer::handlers {

namespace {

// Answers from the local folder; false when the peers must be asked.
rt::Task<bool> serve_local_files(const PeerCtx& ctx, const EventSender& tx, const std::string& id) {
  const auto game_dir = co_await current_game_dir(ctx);
  const bool servable = co_await is_locally_servable(ctx, game_dir, id);
  if (!servable)
    co_return false;
  // A listing error is logged and becomes false, so the request falls back to the peers instead of
  // failing here.
  auto files = co_await library::list_game_files(id, game_dir);
  if (!files) {
    log::error(kTarget, "Failed to enumerate local file descriptions for {}: {}", id,
               files.error().to_string());
    co_return false;
  }
  log::info(kTarget, "Serving game {} from local files", id);
  emit_event(tx, events::GotGameFiles{id, std::move(*files)});
  co_return true;
}

}  // namespace

rt::Task<void> handle_get_game(const PeerCtx& ctx, const EventSender& tx, std::string id, bool update) {
  const bool known = co_await in_catalog_or_refuse(ctx, id, "file list request");
  if (!known) {
    emit_event(tx, events::DownloadGameFilesFailed{id});
    co_return;
  }
  // An update goes straight to the peers, because the local folder can only offer the files that
  // are already here.
  if (!update) {
    const bool served = co_await serve_local_files(ctx, tx, id);
    if (served)
      co_return;
  }
  log::info(kTarget, "Requesting game from peers: {}", id);
  std::vector<proto::SocketAddr> peers;
  {
    // The guard ends with this block, before the fetch task starts, as that task needs the write
    // lock on the same table. An update accepts only peers with the latest version, while a plain
    // request takes every peer that has the game.
    const auto table = co_await ctx.peer_db->read();
    peers = update ? table->peers_with_latest_version(id) : table->peers_with_game(id);
  }
  if (peers.empty()) {
    log::warn(kTarget, "No peers have game {}", id);
    emit_event(tx, events::NoPeersHaveGame{std::move(id)});
    co_return;
  }
  // The task is not awaited, so it may outlive this call; it therefore receives its own handles
  // and sender instead of the references `ctx` and `tx`.
  spawn_until_shutdown(
      ctx, fetch_game_files_from_peers(ctx.network, std::move(peers), std::move(id), ctx.peer_db, tx));
}

rt::Task<Result<std::vector<db::GameFileDescription>>> request_game_files(net::SharedNetwork network,
                                                                          proto::SocketAddr addr,
                                                                          std::string id) {
  // The id is copied into the request because the answer is compared with it below.
  proto::Request request = proto::Request::GetGame{id};
  const auto bounds = net::file_list_bounds(*network);
  VESSIQ_CO_TRY_ASSIGN(auto answer,
                       co_await net::exchange(std::move(network), addr, std::move(request), bounds));
  const auto peer = addr.to_string();
  // A list counts only when the peer repeats the requested id; otherwise the files of another game
  // would be stored under this one.
  if (auto* files = std::get_if<proto::Response::GetGame>(&answer.value)) {
    if (files->id != id)
      co_return fail("peer {} responded with mismatched game id {}", peer, json::bounded_text(files->id));
    co_return std::move(files->file_descriptions);
  }
  if (std::holds_alternative<proto::Response::GameNotFound>(answer.value))
    co_return fail("peer {} does not have game {}", peer, id);
  if (const auto* internal = std::get_if<proto::Response::InternalPeerError>(&answer.value))
    co_return fail("peer {} reported internal error: {}", peer,
                   json::bounded_text(internal->error, json::kTextLimit));
  co_return fail("unexpected response from {}: {}", peer,
                 json::bounded_text(answer.to_text(), json::kTextLimit));
}

rt::Task<void> store_peer_game_files(const SharedPeerDb& peer_db, const proto::SocketAddr& addr,
                                     const std::string& id, std::vector<db::GameFileDescription> files) {
  std::string peer_id;
  {
    // Lookup and insertion share one write lock, so no other writer can register the same address
    // between them.
    auto table = co_await peer_db->write();
    if (auto known = table->peer_id_for_addr(addr)) {
      peer_id = std::move(*known);
    } else {
      peer_id = "addr-" + addr.to_string();
      table->upsert_peer(peer_id, addr);
    }
  }
  // The lock was released after the id was settled, so the entry is looked up again; if it has
  // gone in the meantime, the answer is dropped without an error.
  auto table = co_await peer_db->write();
  if (auto* entry = table->find(peer_id)) {
    // Replaces an earlier list of the same game from this peer; its lists for other games stay.
    entry->game_files.insert_or_assign(id, std::move(files));
    entry->last_seen = std::chrono::steady_clock::now();
  }
}

std::vector<db::GameFileDescription> merge_latest_file_lists(const PeerDb& peer_db, const std::string& id) {
  std::vector<db::GameFileDescription> merged;
  std::unordered_set<std::string> seen;
  for (auto& [addr, files] : peer_db.latest_file_lists(id)) {
    for (auto& file : files) {
      // Paths are normalised before the duplicate check, so "data\a.bin" from one peer and
      // "data/a.bin" from another count as one file. The later description is dropped, even when
      // its size differs.
      file.relative_path = platform::winpath::to_forward_slashes(file.relative_path);
      if (seen.insert(file.relative_path).second)
        merged.push_back(std::move(file));
    }
  }
  return merged;
}

rt::Task<Result<std::vector<db::GameFileDescription>>> gather_game_files(net::SharedNetwork network,
                                                                         std::vector<proto::SocketAddr> peers,
                                                                         std::string id,
                                                                         SharedPeerDb peer_db) {
  bool answered = false;
  for (const auto& addr : peers) {
    auto files = co_await request_game_files(network, addr, id);
    // A failed peer is only skipped. One good answer is enough for success, and an empty list is a
    // good answer too, so the merged result can be empty.
    if (!files) {
      log::error(kTarget, "Failed to fetch game files for {} from {}: {}", id, addr.to_string(),
                 files.error());
      continue;
    }
    co_await store_peer_game_files(peer_db, addr, id, std::move(*files));
    log::info(kTarget, "Fetched game file list for {} from peer {}", id, addr.to_string());
    answered = true;
  }
  if (!answered)
    co_return fail("Failed to retrieve game files for {} from any peer", id);
  // Taken only after the loop, since each store inside it needs the write lock.
  const auto table = co_await peer_db->read();
  co_return merge_latest_file_lists(*table, id);
}

rt::Task<void> fetch_game_files_from_peers(net::SharedNetwork network, std::vector<proto::SocketAddr> peers,
                                           std::string id, SharedPeerDb peer_db, EventSender tx) {
  // The id is copied here because either event below still needs it.
  auto merged = co_await gather_game_files(std::move(network), std::move(peers), id, std::move(peer_db));
  if (!merged) {
    log::warn(kTarget, "{}", merged.error());
    emit_event(tx, events::DownloadGameFilesFailed{std::move(id)});
    co_return;
  }
  emit_event(tx, events::GotGameFiles{std::move(id), std::move(*merged)});
}

}  // namespace vessiq::peer::handlers
