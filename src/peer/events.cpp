/*
 * Builds the runtime's events and puts them on the listener's channel. Every emitter here ends in
 * `emit_event`, which logs a failed send instead of reporting it, so callers carry on without a
 * listener. The game list is folded from all peers' summaries into one record per game, while the
 * peer table stays locked by the caller.
 */
#include "peer/events.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "log/log.hpp"

namespace vessiq::peer {

namespace {

// Indexed by the variant's alternative, so the order must match `PeerEvent::Variant`. The array's
// size follows the variant, but a missing name compiles as an empty string and swapped names
// compile unnoticed.
constexpr std::array<std::string_view, std::variant_size_v<PeerEvent::Variant>> kEventNames = {
    "LocalPeerReady",
    "ListGames",
    "GotGameFiles",
    "DownloadGameFilesBegin",
    "DownloadGameFileChunkFinished",
    "DownloadGameFilesProgress",
    "DownloadGameFilesFinished",
    "DownloadGameFilesFailed",
    "DownloadGameFilesAllPeersGone",
    "InstallGameBegin",
    "InstallGameFinished",
    "InstallGameFailed",
    "UninstallGameBegin",
    "UninstallGameFinished",
    "UninstallGameFailed",
    "RemoveDownloadedGameBegin",
    "RemoveDownloadedGameFinished",
    "RemoveDownloadedGameFailed",
    "NoPeersHaveGame",
    "PeerConnected",
    "PeerDisconnected",
    "PeerDiscovered",
    "PeerLost",
    "PeerCountUpdated",
    "LocalLibraryChanged",
    "ActiveOperationsChanged",
    "RuntimeFailed",
};

// The first entry for a game makes its record; later entries only widen it.
db::Game record_from_entry(const proto::GameSummary& entry, std::uint32_t ready_count) {
  // Only a Ready entry marks the game as downloaded and supplies its version.
  const bool ready = entry.availability == db::Availability::Ready;
  db::Game game;
  game.id = entry.id;
  game.name = entry.name;
  game.size = entry.size;
  game.version = "1.0";
  game.max_players = 1;
  game.downloaded = ready;
  game.installed = entry.installed;
  game.availability = entry.availability;
  if (ready)
    game.ovk_game_version = entry.ovk_version;
  game.peer_count = ready_count;
  return game;
}

// Folds a further peer's entry into the record and never lowers a field. A first entry that is not
// Ready with size 100, then a Ready one with size 80, gives a downloaded game of size 100. The
// name and the peer count stay as the first entry set them.
void merge_entry(db::Game& game, const proto::GameSummary& entry) {
  if (entry.availability == db::Availability::Ready) {
    if (entry.ovk_version && (!game.ovk_game_version || *entry.ovk_version > *game.ovk_game_version)) {
      game.ovk_game_version = entry.ovk_version;
    }
    game.downloaded = true;
    game.availability = db::Availability::Ready;
  }
  game.size = std::max(game.size, entry.size);
  game.installed = game.installed || entry.installed;
}

}  // namespace

std::string_view component_name(RuntimeComponent component) {
  static constexpr std::string_view kNames[] = {"CommandLoop", "QuicServer", "Discovery", "Liveness",
                                                "LocalMonitor"};
  // The names follow the enumerators' order; a new component needs its name at the same position.
  return kNames[static_cast<std::size_t>(component)];
}

std::string_view install_operation_name(InstallOperation operation) {
  return operation == InstallOperation::Installing ? "Installing" : "Updating";
}

std::string_view PeerEvent::name() const {
  return kEventNames[value.index()];
}

void emit_event(const EventSender& tx, PeerEvent event) {
  // A failed send hands the event back in the error, so its name can still be read after the move.
  if (auto sent = tx.send(std::move(event)); !sent) {
    log::error("vessiq_peer::events", "Failed to send {} event: {}", sent.error().value.name(),
               rt::SendError<PeerEvent>::message());
  }
}

void emit_active_operations(const EventSender& tx, const ActiveOperationsMap& operations) {
  std::vector<ActiveOperation> snapshot;
  snapshot.reserve(operations.size());
  for (const auto& [id, kind] : operations)
    snapshot.push_back({id, kind});
  // Makes the snapshot's order independent of the map's iteration order.
  std::ranges::sort(snapshot, {}, &ActiveOperation::id);
  emit_event(tx, events::ActiveOperationsChanged{std::move(snapshot)});
}

std::vector<db::Game> peer_game_list(const PeerDb& peer_db) {
  // Ready peers are counted in a first pass, so a record gets its final count when it is made.
  // With two Ready peers and one that is not, the count is 2 whichever comes first.
  std::unordered_map<std::string, std::uint32_t> ready_counts;
  for (const auto& [peer_id, entry] : peer_db.peers()) {
    for (const auto& [game_id, summary] : entry.games) {
      if (summary.availability == db::Availability::Ready)
        ++ready_counts[game_id];
    }
  }
  std::vector<db::Game> games;
  // Holds positions rather than pointers, since `games` may reallocate as it grows. The sort at
  // the end makes them stale, so no lookup may follow it.
  std::unordered_map<std::string, std::size_t> index;
  for (const auto& [peer_id, entry] : peer_db.peers()) {
    for (const auto& [game_id, summary] : entry.games) {
      if (const auto it = index.find(game_id); it != index.end()) {
        merge_entry(games[it->second], summary);
        continue;
      }
      // A game that no peer has Ready is missing from the counts and is listed with 0.
      const auto count = ready_counts.find(game_id);
      index.emplace(game_id, games.size());
      games.push_back(record_from_entry(summary, count == ready_counts.end() ? 0 : count->second));
    }
  }
  // Games with the same name keep the order in which they were first met.
  std::ranges::stable_sort(games, {}, &db::Game::name);
  return games;
}

// Both send under the table's read lock: a change waits for the send, so no event made from an older table
// goes out after one made from a newer table.
rt::Task<void> emit_peer_game_list(SharedPeerDb peer_db, EventSender tx) {
  auto guard = co_await peer_db->read();
  emit_event(tx, events::ListGames{peer_game_list(*guard)});
}

rt::Task<void> emit_peer_count(SharedPeerDb peer_db, EventSender tx) {
  auto guard = co_await peer_db->read();
  emit_event(tx, events::PeerCountUpdated{guard->peer_addresses().size()});
}

// The discovery goes out before the new count. The count takes the table's read lock, so a caller
// that awaits this while holding the write lock would wait forever.
rt::Task<void> emit_peer_discovered(EventSender tx, SharedPeerDb peer_db, proto::SocketAddr addr) {
  emit_event(tx, events::PeerDiscovered{addr});
  co_await emit_peer_count(std::move(peer_db), std::move(tx));
}

// Same order and same locking rule as `emit_peer_discovered`. The count is read from the table at
// send time, so the peer must already be removed for the number to reflect its loss.
rt::Task<void> emit_peer_lost(EventSender tx, SharedPeerDb peer_db, proto::SocketAddr addr) {
  emit_event(tx, events::PeerLost{addr});
  co_await emit_peer_count(std::move(peer_db), std::move(tx));
}

}  // namespace vessiq::peer
