/*
 * Gives failed chunks further tries, in passes, until the queue is empty or the download is
 * cancelled. In a pass each chunk is assigned a peer, the chunks are grouped into one transfer per
 * peer, the transfers run together, and failures are charged back to the queue that feeds the next
 * pass. Peers are identified throughout by the address they had at the start (`chunk.peer`,
 * `failed_on`, the keys of `PeerLists`); the address looked up in each pass goes only into the
 * transfer. Final outcomes gather in `finals`.
 */
#include "peer/download/retry.hpp"

#include <algorithm>
#include <atomic>

#include "json/debug_format.hpp"
#include "peer/download/peer_addresses.hpp"
#include "rt/race.hpp"

namespace vessiq::peer::download {

namespace {

using Attempt = Result<std::vector<ChunkOutcome>>;

// One attempt of a pass; `finished` numbers the attempts in the order they end.
rt::Task<std::pair<std::size_t, Attempt>> run_attempt(PeerFetch fetch, PeerTransfer transfer,
                                                      std::shared_ptr<std::atomic<std::size_t>> finished) {
  auto result = co_await rt::catch_panic(fetch(std::move(transfer)));
  // The number is taken once the fetch has ended, so it ranks the attempts by their end; the
  // counter is shared because the attempts of a pass run side by side.
  co_return std::pair<std::size_t, Attempt>(finished->fetch_add(1), std::move(result));
}

using Present = std::function<bool(const SocketAddr&)>;

// The first peer of the chunk's file that is present and has not failed it yet; none when every one has.
const SocketAddr* untried_peer(const ChunkDownloadContext& ctx, const DownloadChunk& chunk,
                               const Present& present) {
  for (const auto& peer : eligible_peers(ctx, chunk.relative_path)) {
    if (present(peer) && std::ranges::find(chunk.failed_on, peer) == chunk.failed_on.end())
      return &peer;
  }
  return nullptr;
}

// The peer the chunk tries next: the next in turn while its budget lasts, then only a peer that has not
// failed it yet (another holder may serve what busy or restarting ones declined).
const SocketAddr* peer_for_retry(const ChunkDownloadContext& ctx, const DownloadChunk& chunk,
                                 const Present& present) {
  // Within the budget the same peer may come round again; past it `failed_on` rules out repeats,
  // so each further failure uses up one peer.
  if (chunk.attempts < kMaxChunkAttempts)
    return next_peer(eligible_peers(ctx, chunk.relative_path), chunk.peer, present);
  return untried_peer(ctx, chunk, present);
}

void charge_failure(DownloadChunk chunk, const SocketAddr& peer, Error error,
                    std::deque<DownloadChunk>& queue, std::vector<ChunkOutcome>& finals, bool whole_peer,
                    const std::function<bool(const DownloadChunk&)>& untried_left) {
  chunk.attempts += 1;
  chunk.peer = peer;
  // Recorded before `untried_left` is asked, or this very peer would still count as untried and
  // the chunk would be queued for it again.
  chunk.failed_on.push_back(peer);
  if (chunk.attempts < kMaxChunkAttempts || untried_left(chunk)) {
    queue.push_back(std::move(chunk));
    return;
  }
  // Built before the chunk is moved into its outcome, since both texts read its path.
  Error final_error =
      whole_peer ? Error(fmt::format("Retry budget exhausted for chunk after connection failure: {}: {}",
                                     chunk.relative_path, error.message()))
                 : std::move(error).context(fmt::format("Retry budget exhausted for chunk: {}",
                                                        json::bounded_text(chunk.relative_path)));
  finals.push_back(ChunkOutcome{std::move(chunk), peer, fail(std::move(final_error))});
}

}  // namespace

const SocketAddr* next_peer(const std::vector<SocketAddr>& eligible, const SocketAddr& last,
                            const std::function<bool(const SocketAddr&)>& present) {
  const auto at = std::ranges::find(eligible, last);
  // With eligible {A, B, C} and last C, `first` is 3 and the loop tries 3 % 3 = 0 (A), then B,
  // then C itself. An empty list never enters the loop, so the remainder is never taken by zero.
  const std::size_t first = at == eligible.end() ? 0 : static_cast<std::size_t>(at - eligible.begin()) + 1;
  for (std::size_t i = 0; i < eligible.size(); ++i) {
    const SocketAddr& candidate = eligible[(first + i) % eligible.size()];
    if (present(candidate))
      return &candidate;
  }
  return nullptr;
}

void add_to_peer_list(PeerLists& lists, const SocketAddr& peer, DownloadChunk chunk) {
  auto list = std::ranges::find_if(lists, [&](const auto& entry) { return entry.first == peer; });
  if (list == lists.end())
    list = lists.insert(lists.end(), {peer, {}});
  list->second.push_back(std::move(chunk));
}

// Sets neither `heard` nor `board`: `quic_peer_fetch` fills in a missing `heard`, and without a
// board a chunk's transfer is not stopped for another peer's delivery.
PeerTransfer make_transfer(const ChunkDownloadContext& ctx, SocketAddr peer,
                           std::vector<DownloadChunk> chunks) {
  return PeerTransfer{
      .chunks = std::move(chunks),
      .game_dir = ctx.game_dir,
      .peer = std::move(peer),
      .game_id = ctx.game_id,
      .cancel = ctx.cancel,
      .progress = ctx.progress,
      .sentinel = ctx.sentinel,
  };
}

rt::Task<Result<std::vector<ChunkOutcome>>> retry_failed_chunks(const ChunkDownloadContext& ctx,
                                                                std::deque<DownloadChunk> queue) {
  std::vector<ChunkOutcome> finals;
  while (!queue.empty()) {
    if (ctx.cancel.is_cancelled())
      co_return fail(cancelled_error(ctx.game_id));
    const auto addresses = co_await PeerAddresses::look_up(ctx);
    const Present present = [&](const SocketAddr& peer) { return addresses.current(peer).has_value(); };
    const auto untried_left = [&](const DownloadChunk& chunk) {
      return untried_peer(ctx, chunk, present) != nullptr;
    };
    PeerLists lists;  // by the peers' addresses at the start
    for (auto& chunk : queue) {
      const SocketAddr* next = peer_for_retry(ctx, chunk, present);
      // A chunk queued past its budget, because some peer was still untried, also ends here when
      // that peer has left the table since.
      if (next == nullptr) {
        auto error =
            Error(fmt::format("No peer left to retry chunk: {}", json::bounded_text(chunk.relative_path)));
        // Copied first: the braces below move the chunk before they would read `chunk.peer`.
        const SocketAddr last = chunk.peer;
        finals.push_back(ChunkOutcome{std::move(chunk), last, fail(std::move(error))});
        continue;
      }
      chunk.peer = *next;
      add_to_peer_list(lists, *next, std::move(chunk));
    }
    queue.clear();
    auto finished = std::make_shared<std::atomic<std::size_t>>(0);
    std::vector<rt::Task<std::pair<std::size_t, Attempt>>> attempts;
    for (const auto& list : lists) {
      // The chunks are copied, since `lists` must still hold them to charge them if the whole
      // attempt fails. `current` has a value here because `present` accepted this peer from the
      // same look-up.
      auto transfer = make_transfer(ctx, *addresses.current(list.first), list.second);
      attempts.push_back(run_attempt(ctx.fetch, std::move(transfer), finished));
    }
    auto results = co_await rt::join_all(std::move(attempts));
    if (ctx.cancel.is_cancelled())
      co_return fail(cancelled_error(ctx.game_id));
    std::vector<std::size_t> order(results.size());
    for (std::size_t i = 0; i < order.size(); ++i)
      order[i] = i;
    // `results[i]` belongs to `lists[i]`, so the indices are sorted and not the results: end
    // numbers {2, 0, 1} give the order {1, 2, 0}.
    std::ranges::sort(order, {}, [&](std::size_t i) { return results[i].first; });
    for (const std::size_t i : order) {
      auto& attempt = results[i].second;
      // Failures are charged to the address from the start, the one `untried_peer` compares with
      // `failed_on`, even when the transfer went to a newer address.
      const SocketAddr& peer = lists[i].first;
      if (!attempt) {
        for (auto& chunk : lists[i].second)
          charge_failure(std::move(chunk), peer, attempt.error(), queue, finals, true, untried_left);
        continue;
      }
      for (auto& outcome : *attempt) {
        if (outcome.result)
          finals.push_back(std::move(outcome));
        else
          charge_failure(std::move(outcome.chunk), peer, std::move(outcome.result).error(), queue, finals,
                         false, untried_left);
      }
    }
  }
  co_return finals;
}

}  // namespace vessiq::peer::download
