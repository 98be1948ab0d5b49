/*
 * Takes a finished library scan and makes it the published state. Summaries of other busy games
 * are first replaced by what is already published, then the result is compared with the local
 * state under its write lock and swapped in if it differs. The listener's event follows, and last
 * a tracked task per known peer sends the delta. Each lock is released before the next step, so
 * slow sends hold up neither the state nor the caller.
 */
#include "peer/handlers/broadcast.hpp"

#include "log/log.hpp"
#include "peer/handlers/target.hpp"
#include "peer/handlers/tasks.hpp"
#include "peer/library/state.hpp"
#include "peer/net/network.hpp"
#include "rt/race.hpp"

namespace vessiq::peer::handlers {

namespace {

// Each argument is owned by the coroutine, since it runs detached from the broadcast that started
// it.
rt::Task<void> send_library_delta_to_peer(net::SharedNetwork network, proto::SocketAddr addr,
                                          std::string peer_id, proto::LibraryDelta delta,
                                          rt::CancellationToken shutdown) {
  proto::Request request = proto::Request::LibraryDelta{std::move(peer_id), std::move(delta)};
  auto sent = co_await rt::race(shutdown.cancelled(),
                                net::send_message(std::move(network), addr, std::move(request)));
  // Index 0 means that shutdown came first, which is no failure and is not logged; index 1 carries
  // the result of the send.
  if (sent.index() == 1 && !std::get<1>(sent))
    log::warn(kTarget, "Failed to send library delta to {}: {}", addr.to_string(), std::get<1>(sent).error());
}

// Games with an operation under way (other than the trigger) keep what the state publishes for them: their
// previous summary, or no entry. Answers whether any game was shielded.
rt::Task<bool> keep_busy_games(const PeerCtx& ctx, const std::optional<std::string>& game_id,
                               library::LocalLibraryScan& scan) {
  auto busy = co_await ctx.operations->operation_ids();
  // The trigger's own operation is the reason for the scan, so its new summary has to get through.
  if (game_id)
    busy.erase(*game_id);
  if (busy.empty())
    co_return false;
  std::map<std::string, proto::GameSummary> published;
  {
    const auto state = co_await ctx.local_library->read();
    published = state->games;
  }
  for (const auto& id : busy) {
    if (const auto it = published.find(id); it != published.end()) {
      scan.summaries.insert_or_assign(id, it->second);
    } else {
      // A busy game that was never published stays hidden, so a half-written folder does not show
      // up as a new game.
      scan.summaries.erase(id);
    }
  }
  co_return true;
}

}  // namespace

proto::LibraryDelta make_delta(const std::map<std::string, proto::GameSummary>& from, std::uint64_t from_rev,
                               const std::map<std::string, proto::GameSummary>& to, std::uint64_t to_rev) {
  // Two passes cover both directions. From {a, b} to {b changed, c}, the first puts c in added and
  // b in updated, and the second puts a in removed. Unchanged games appear nowhere.
  proto::LibraryDelta delta{from_rev, to_rev, {}, {}, {}};
  for (const auto& [id, summary] : to) {
    const auto old = from.find(id);
    if (old == from.end()) {
      delta.added.push_back(summary);
    } else if (!(old->second == summary)) {
      delta.updated.push_back(summary);
    }
  }
  for (const auto& [id, summary] : from) {
    if (!to.contains(id))
      delta.removed.push_back(id);
  }
  return delta;
}

rt::Task<void> broadcast_library_delta(const PeerCtx& ctx, const EventSender& tx,
                                       std::optional<std::string> game_id, library::LocalLibraryScan scan,
                                       bool emit_when_unchanged) {
  if (co_await keep_busy_games(ctx, game_id, scan)) {
    // The scan's database was built before the summaries were shielded, so it is rebuilt from
    // them; otherwise the database and the event would show busy games differently from the state.
    std::vector<db::Game> games;
    for (const auto& [id, summary] : scan.summaries)
      games.push_back(library::game_from_summary(summary));
    scan.game_db = db::GameDb::from_games(std::move(games));
  }

  std::optional<proto::LibraryDelta> delta;
  {
    auto state = co_await ctx.local_library->write();
    const auto digest = library::compute_library_digest(scan.summaries);
    // The cheap comparisons run first and the full map comparison settles it, so a matching digest
    // alone is not enough. A new revision with the same games still counts as a change and yields
    // a delta with empty lists.
    const bool same = state->revision == scan.revision && state->digest == digest &&
                      state->games.size() == scan.summaries.size() && state->games == scan.summaries;
    if (!same) {
      // The delta has to be made before the assignments below overwrite the old revision and
      // games.
      delta = make_delta(state->games, state->revision, scan.summaries, scan.revision);
      state->revision = scan.revision;
      state->digest = digest;
      state->games = std::move(scan.summaries);
    }
  }
  *co_await ctx.local_game_db->write() = scan.game_db;

  if (!delta && !emit_when_unchanged) {
    log::debug(kTarget, "Skipping unchanged local library event");
    co_return;
  }
  std::vector<db::Game> games;
  for (const auto* game : db::all_games_sorted(scan.game_db))
    games.push_back(*game);
  emit_event(tx, events::LocalLibraryChanged{std::move(games)});
  // A forced event for an unchanged library goes to the listener only; peers have nothing to
  // apply.
  if (!delta)
    co_return;
  // Addresses are copied so that the peer table is unlocked before the tasks start.
  std::vector<proto::SocketAddr> peers;
  {
    const auto table = co_await ctx.peer_db->read();
    peers = table->peer_addresses();
  }
  for (const auto& addr : peers)
    spawn_tracked(ctx, send_library_delta_to_peer(ctx.network, addr, ctx.peer_id, *delta, ctx.shutdown));
}

}  // namespace vessiq::peer::handlers
