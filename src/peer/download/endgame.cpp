/*
 * Gives chunks that a peer moves far behind pace to an idle peer as well, and settles which
 * transfer wins. `run_endgame` asks the board for such chunks, spawns a `copy_task` for each
 * peer's share and gathers the outcomes. A transfer is registered by `begin`, reports arrival
 * through its entry, and unregisters when that entry is destroyed. The board's changing state is
 * guarded by `mutex_`; `owner_run`, `running_behind` and `stuck` take no lock themselves and rely
 * on the caller holding it.
 */
#include "peer/download/endgame.hpp"

#include <algorithm>
#include <chrono>

#include "json/debug_format.hpp"
#include "log/log.hpp"
#include "rt/channel.hpp"
#include "rt/race.hpp"

namespace vessiq::peer::download {

namespace {

constexpr std::string_view kTarget = "vessiq_peer::download::orchestrator";

double seconds_between(rt::Clock::time_point from, rt::Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

using CopyResult = std::pair<SocketAddr, Result<std::vector<ChunkOutcome>>>;

// The transfer of the chunks an idle peer took; the peer is idle again once it has ended.
rt::Task<void> copy_task(PeerFetch fetch, PeerTransfer transfer, rt::Sender<CopyResult> done) {
  // Copied out first, because `transfer` is moved into the fetch below.
  const SocketAddr peer = transfer.peer;
  const auto board = transfer.board;
  // If a panic escaped here, the peer would stay busy and no result would be sent, so the last
  // loop of `run_endgame` would wait forever.
  auto result = co_await rt::catch_panic(fetch(std::move(transfer)));
  board->peer_done(peer);
  (void)done.send(CopyResult{peer, std::move(result)});
}

}  // namespace

// The moved-from entry loses its board, so just one destructor unregisters the run.
ChunkBoard::Entry::Entry(Entry&& other) noexcept
    : board_(std::exchange(other.board_, nullptr)), chunk_(other.chunk_), id_(other.id_) {}

ChunkBoard::Entry::~Entry() {
  if (board_ != nullptr)
    board_->end(chunk_, id_);
}

// An entry without a board has no rivals, so its delivery counts as the first.
bool ChunkBoard::Entry::deliver(rt::Clock::time_point now) {
  return board_ == nullptr || board_->deliver(chunk_, id_, now);
}

ChunkBoard::ChunkBoard(const PeerLists& lists, std::shared_ptr<const DownloadProgress> progress)
    : progress_(std::move(progress)) {
  for (const auto& [peer, chunks] : lists) {
    peers_[peer] = PeerState{.own_running = true, .busy = true};
    for (const auto& chunk : chunks) {
      // The index stores positions in `chunks_`, which stay valid because the vector does not grow
      // after construction.
      index_.emplace(Key{chunk.relative_path, chunk.offset}, chunks_.size());
      chunks_.push_back(ChunkState{.chunk = chunk, .owner = peer});
    }
  }
}

std::optional<ChunkBoard::Entry> ChunkBoard::begin(const DownloadChunk& chunk, const SocketAddr& peer,
                                                   std::function<void()> stop, rt::Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const auto found = index_.find(Key{chunk.relative_path, chunk.offset});
  // A chunk outside the round may still run, but the board does not track it.
  if (found == index_.end())
    return Entry(nullptr, 0, 0);
  auto& state = chunks_[found->second];
  if (state.delivered)
    return std::nullopt;
  // Stays set after the run ends, so that `take_behind` can tell a chunk never started from one
  // that was tried and lost.
  state.owner_began = state.owner_began || peer == state.owner;
  const std::uint64_t id = next_id_++;
  state.running.push_back(Running{id, peer, now, std::move(stop)});
  return Entry(this, found->second, id);
}

bool ChunkBoard::delivered(const DownloadChunk& chunk) const {
  std::lock_guard lock(mutex_);
  const auto found = index_.find(Key{chunk.relative_path, chunk.offset});
  return found != index_.end() && chunks_[found->second].delivered;
}

void ChunkBoard::peer_done(const SocketAddr& peer) {
  std::lock_guard lock(mutex_);
  auto& state = peers_[peer];
  // From here on `take_behind` no longer offers this peer's remaining chunks to others.
  state.own_running = false;
  state.busy = false;
}

void ChunkBoard::end(std::size_t chunk, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  std::erase_if(chunks_[chunk].running, [id](const Running& run) { return run.id == id; });
}

// The `stop` callbacks run with `mutex_` held, and it is not recursive: a callback that calls into
// the board or destroys an entry would deadlock.
bool ChunkBoard::deliver(std::size_t chunk, std::uint64_t id, rt::Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto& state = chunks_[chunk];
  const bool first = !state.delivered;
  state.delivered = true;
  for (auto& run : state.running) {
    if (run.id == id) {
      const double took = seconds_between(run.started, now);
      // The pace counts even for a transfer that came second. 128 MiB in 16 s gives 8 MiB/s; a
      // zero time would give no usable rate.
      if (state.chunk.length > 0 && took > 0) {
        auto& best = peers_[run.peer].best_rate;
        best = std::max(best, static_cast<double>(state.chunk.length) / took);
      }
    } else if (first && run.stop) {
      // Under the lock: the entry, and the stream its `stop` ends, live until it has unregistered.
      std::exchange(run.stop, nullptr)();
    }
  }
  return first;
}

// The pointer leads into `running`, so it holds only until the lock is released or that vector
// changes.
const ChunkBoard::Running* ChunkBoard::owner_run(const ChunkState& state) const {
  const auto run = std::ranges::find(state.running, state.owner, &Running::peer);
  return run == state.running.end() ? nullptr : &*run;
}

bool ChunkBoard::running_behind(const ChunkState& state, const Running& run, double rate,
                                rt::Clock::time_point now) const {
  const double length = static_cast<double>(state.chunk.length);
  const double need = length / rate;  // the idle peer's time for the whole chunk
  const double ran = seconds_between(run.started, now);
  // With 128 MiB at 8 MiB/s, `need` is 16 s, so a run is judged from 4 s on.
  if (ran * kFarBehind < need)
    return false;  // too early to tell
  const double arrived = std::min(
      length, static_cast<double>(progress_->chunk_credit(state.chunk.relative_path, state.chunk.offset)));
  if (arrived >= length)
    return false;
  // Past that time, no bytes at all counts as behind; this also keeps the division below from
  // dividing by zero.
  if (arrived == 0)
    return true;
  // With `need` at 16 s the limit is 64 s. After 10 s, 16 MiB arrived leaves 112 MiB, or 70 s:
  // behind. With 20 MiB arrived, 54 s remain: not behind.
  return (length - arrived) * ran / arrived > kFarBehind * need;
}

bool ChunkBoard::stuck(const SocketAddr& owner, double rate, rt::Clock::time_point now) const {
  std::size_t running = 0;
  for (const auto& state : chunks_) {
    const Running* run = state.owner == owner ? owner_run(state) : nullptr;
    if (run == nullptr)
      continue;
    // One transfer that keeps pace is enough, since its end lets a waiting chunk start.
    if (!running_behind(state, *run, rate, now))
      return false;
    ++running;
  }
  return running > 0;
}

std::vector<DownloadChunk> ChunkBoard::take_behind(const SocketAddr& peer,
                                                   const std::function<bool(const DownloadChunk&)>& may_serve,
                                                   rt::Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const auto self = peers_.find(peer);
  // Without a delivered chunk there is no pace to compare with, and `running_behind` divides by
  // this rate.
  if (self == peers_.end() || self->second.busy || self->second.best_rate <= 0)
    return {};
  const double rate = self->second.best_rate;
  const auto open = [&](const ChunkState& state) {
    return !state.delivered && !state.taken && state.chunk.length > 0 && state.owner != peer &&
           peers_[state.owner].own_running && may_serve(state.chunk);
  };
  std::vector<ChunkState*> taken;
  for (auto& state : chunks_) {
    const Running* run = open(state) ? owner_run(state) : nullptr;
    if (taken.size() < kMaxInFlightChunksPerPeer && run != nullptr && running_behind(state, *run, rate, now))
      taken.push_back(&state);
  }
  // A chunk its peer has not started waits on the transfers that peer runs (a chunk started and ended without
  // arriving is left to the retry passes).
  std::map<SocketAddr, bool> stuck_owners;
  for (auto& state : chunks_) {
    if (taken.size() >= kMaxInFlightChunksPerPeer || state.owner_began || !open(state))
      continue;
    // The verdict is kept per owner, as `stuck` walks the whole round and cannot change its answer
    // under the lock.
    const auto known = stuck_owners.find(state.owner);
    const bool waits = known != stuck_owners.end()
                           ? known->second
                           : (stuck_owners[state.owner] = stuck(state.owner, rate, now));
    if (waits)
      taken.push_back(&state);
  }
  std::vector<DownloadChunk> out;
  for (auto* state : taken) {
    // Never cleared, so a copy that fails is not offered again.
    state->taken = true;
    out.push_back(state->chunk);
    out.back().peer = state->owner;
  }
  // A peer that got nothing stays idle and can be asked again.
  self->second.busy = !out.empty();
  return out;
}

rt::Task<std::vector<ChunkOutcome>> run_endgame(const ChunkDownloadContext& ctx,
                                                std::shared_ptr<ChunkBoard> board,
                                                std::vector<std::pair<SocketAddr, SocketAddr>> peers,
                                                rt::Receiver<SocketAddr> wake, rt::CancellationToken closing,
                                                rt::Duration recheck) {
  auto done = rt::unbounded_channel<CopyResult>();
  const auto& done_tx = done.first;
  auto& done_rx = done.second;
  const auto executor = rt::Runtime::current()->executor();
  std::vector<ChunkOutcome> outcomes;
  const auto collect = [&](CopyResult copy) {
    // A copy transfer that failed as a whole adds no outcomes.
    if (copy.second)
      std::ranges::move(*copy.second, std::back_inserter(outcomes));
  };
  std::size_t running = 0;
  while (!closing.is_cancelled()) {
    for (const auto& [start, address] : peers) {
      const auto may_serve = [&](const DownloadChunk& chunk) {
        const auto& eligible = eligible_peers(ctx, chunk.relative_path);
        // `file_peers` names peers by their starting address, so the current `address` might not
        // be found.
        return std::ranges::find(eligible, start) != eligible.end();
      };
      auto chunks = board->take_behind(address, may_serve);
      if (chunks.empty())
        continue;
      for (auto& chunk : chunks) {
        log::info(kTarget, "Chunk {} (offset {}) is far behind on {}; also downloading it from {}",
                  json::bounded_text(chunk.relative_path), chunk.offset, chunk.peer.to_string(),
                  address.to_string());
        // Replaced only after the log line, which still needs the owner's address.
        chunk.peer = start;
      }
      auto transfer = make_transfer(ctx, address, std::move(chunks));
      transfer.board = board;
      rt::spawn(executor, copy_task(ctx.fetch, std::move(transfer), done_tx));
      ++running;
    }
    // Only a finished copy brings data to keep; the other wake-ups just lead to another look at
    // the board or end the loop.
    auto next = co_await rt::race(wake.recv(), done_rx.recv(), rt::sleep(recheck), closing.cancelled());
    if (next.index() == 1 && std::get<1>(next)) {
      collect(std::move(*std::get<1>(next)));
      --running;
    }
  }
  // `closing` stops new copies but not running ones, so each is awaited before the caller moves on
  // to the retry passes.
  for (; running > 0; --running) {
    if (auto copy = co_await done_rx.recv())
      collect(std::move(*copy));
  }
  co_return outcomes;
}

}  // namespace vessiq::peer::download
