#include "peer/download/orchestrator.hpp"

#include <set>
#include <unordered_map>

#include "json/debug_format.hpp"
#include "log/log.hpp"
#include "peer/download/endgame.hpp"
#include "peer/download/paths.hpp"
#include "peer/download/peer_addresses.hpp"
#include "peer/download/storage.hpp"
#include "rt/join.hpp"
#include "util/saturating.hpp"

namespace vessiq::peer::download {

namespace {

constexpr std::string_view kTarget = "vessiq_peer::download::orchestrator";
// How often the endgame looks at the round's transfers besides when a peer's transfer ends.
constexpr auto kEndgameRecheck = std::chrono::milliseconds(500);

using PeerResult = Result<std::vector<ChunkOutcome>>;

std::uint64_t total_size(const std::vector<db::GameFileDescription>& files) {
  std::uint64_t total = 0;
  for (const auto& entry : files) {
    if (!entry.is_dir)
      total = saturating_add(total, entry.size);
  }
  return total;
}

void send_chunk_finished(const ChunkDownloadContext& ctx, const ChunkOutcome& outcome) {
  (void)ctx.events.send(events::DownloadGameFileChunkFinished{
      .id = ctx.game_id,
      .relative_path = outcome.chunk.relative_path,
      .offset = outcome.chunk.offset,
      .length = outcome.chunk.length,
      .peer_addr = outcome.peer,
  });
}

// The first-pass task of one peer; the round's endgame hears when it has ended.
rt::Task<PeerResult> peer_download_task(PeerFetch fetch, PeerTransfer transfer,
                                        rt::Sender<SocketAddr> ended) {
  const SocketAddr peer = transfer.peer;
  const auto board = transfer.board;
  auto result = co_await fetch(std::move(transfer));
  board->peer_done(peer);
  (void)ended.send(peer);
  co_return result;
}

// The early end of the first pass: the tasks still running see the same token and stop; their results are
// dropped, but the call waits for them, so that nothing writes into the game's folder after it returned.
rt::Task<Result<void>> cancelled_after(std::vector<rt::JoinHandle<PeerResult>>& handles, std::size_t next,
                                       const std::string& game_id) {
  for (; next < handles.size(); ++next)
    (void)co_await handles[next].join();
  co_return fail(cancelled_error(game_id));
}

// Every path of the plan must stay inside the game's own folder; checked before anything on disk changes.
Result<void> confine_plan(const fs::path& game_dir, const std::string& game_id, const DownloadPlan& plan) {
  if (plan.version_ini.relative_path != game_id + "/version.ini") {
    return fail("refusing to download {} for game {}: it is not the game's own version.ini",
                json::bounded_text(plan.version_ini.relative_path), json::bounded_text(game_id));
  }
  for (const auto& entry : plan.files)
    VESSIQ_TRY(resolve_game_path(game_dir, game_id, entry.relative_path));
  return {};
}

// The cancellation exit of every checkpoint.
rt::Task<Error> cancellation_exit(const fs::path& game_dir, const std::string& game_id) {
  co_await sweep_version_ini_leftovers(game_dir / game_id);
  co_await discard_cancelled_download(game_dir, game_id);
  co_return cancelled_error(game_id);
}

// After a step failed once the game's folder was prepared: the download is discarded as a cancelled one is,
// so that no payload it brought stays behind without the "version.ini" that would let it be removed. Tells
// whether the download was cancelled.
rt::Task<bool> clean_after_failure(const fs::path& game_dir, const std::string& game_id,
                                   const rt::CancellationToken& cancel) {
  co_await sweep_version_ini_leftovers(game_dir / game_id);
  const bool cancelled = cancel.is_cancelled();
  co_await discard_cancelled_download(game_dir, game_id);
  co_return cancelled;
}

// What a round has gathered: the failure recorded last, the chunks to retry, and the chunks reported
// delivered (a chunk that two peers took is reported once).
struct RoundState {
  std::optional<Error> recorded;
  std::deque<DownloadChunk> failed;
  std::set<std::pair<std::string, std::uint64_t>> reported;
};

void report_delivered(const ChunkDownloadContext& ctx, RoundState& round, const ChunkOutcome& outcome) {
  if (round.reported.emplace(outcome.chunk.relative_path, outcome.chunk.offset).second)
    send_chunk_finished(ctx, outcome);
}

// Takes the first-pass tasks' results in start order; the cancellation error once the token is cancelled.
rt::Task<Result<void>> first_pass(std::vector<rt::JoinHandle<PeerResult>>& handles,
                                  const std::vector<SocketAddr>& starts, const ChunkBoard& board,
                                  const ChunkDownloadContext& ctx, RoundState& round) {
  for (std::size_t i = 0; i < handles.size(); ++i) {
    if (ctx.cancel.is_cancelled())
      co_return co_await cancelled_after(handles, i, ctx.game_id);
    auto joined = co_await handles[i].join();
    if (ctx.cancel.is_cancelled())
      co_return co_await cancelled_after(handles, i + 1, ctx.game_id);
    if (!joined) {
      round.recorded = Error(fmt::format("task join error: {}", joined.error()));
      continue;
    }
    if (!*joined) {
      round.recorded = joined->error();
      continue;
    }
    for (auto& outcome : **joined) {
      if (outcome.result) {
        report_delivered(ctx, round, outcome);
        continue;
      }
      if (board.delivered(outcome.chunk))
        continue;  // another peer's copy arrived first: this try is not a failure
      log::warn(kTarget, "Failed to download chunk from {}: {}", outcome.peer.to_string(),
                outcome.result.error().message());
      outcome.chunk.attempts += 1;
      outcome.chunk.peer = starts[i];
      outcome.chunk.failed_on.push_back(starts[i]);
      round.failed.push_back(std::move(outcome.chunk));
    }
  }
  co_return Result<void>{};
}

// One round of chunks: a task per peer, each at the address the peer table has for it now, beside the
// endgame that lets idle peers take chunks far behind pace; then the retry passes over the chunks that
// failed.
rt::Task<Result<void>> download_round(PeerLists lists, const ChunkDownloadContext& ctx) {
  const auto addresses = co_await PeerAddresses::look_up(ctx);
  std::vector<std::pair<SocketAddr, SocketAddr>> peers;  // at the start, and now
  std::vector<SocketAddr> starts;
  for (auto& list : lists) {
    // A peer that has left the table keeps its last address: its chunks fail there and are retried elsewhere.
    peers.emplace_back(list.first, addresses.current(list.first).value_or(list.first));
    starts.push_back(list.first);
    list.first = peers.back().second;
  }
  auto board = std::make_shared<ChunkBoard>(lists, ctx.progress);
  auto ended = rt::unbounded_channel<SocketAddr>();
  const auto& ended_tx = ended.first;  // kept until the endgame has ended, so its receiver never runs dry
  std::vector<rt::JoinHandle<PeerResult>> handles;
  const auto executor = rt::Runtime::current()->executor();
  for (auto& list : lists) {
    auto transfer = make_transfer(ctx, list.first, std::move(list.second));
    transfer.board = board;
    handles.push_back(
        rt::spawn_joinable(executor, peer_download_task(ctx.fetch, std::move(transfer), ended_tx)));
  }
  const auto closing = ctx.cancel.child();
  auto endgame = rt::spawn_joinable(
      executor, run_endgame(ctx, board, std::move(peers), std::move(ended.second), closing, kEndgameRecheck));

  RoundState round;
  auto passed = co_await first_pass(handles, starts, *board, ctx, round);
  closing.cancel();
  auto copies = co_await endgame.join();
  if (!passed || ctx.cancel.is_cancelled())
    co_return fail(cancelled_error(ctx.game_id));
  // A copy that failed leaves its chunk to the chunk's own try.
  for (const auto& outcome : copies ? std::move(*copies) : std::vector<ChunkOutcome>{}) {
    if (outcome.result)
      report_delivered(ctx, round, outcome);
  }
  std::erase_if(round.failed, [&](const DownloadChunk& chunk) { return board->delivered(chunk); });

  if (!round.failed.empty()) {
    log::info(kTarget, "Retrying {} failed chunks", round.failed.size());
    VESSIQ_CO_TRY_ASSIGN(auto finals, co_await retry_failed_chunks(ctx, std::move(round.failed)));
    for (auto& outcome : finals) {
      if (ctx.cancel.is_cancelled())
        co_return fail(cancelled_error(ctx.game_id));
      if (outcome.result) {
        send_chunk_finished(ctx, outcome);
        continue;
      }
      log::error(kTarget, "Retry failed for chunk: {}", outcome.result.error().message());
      round.recorded = std::move(outcome.result).error();
    }
  }
  if (ctx.cancel.is_cancelled())
    co_return fail(cancelled_error(ctx.game_id));
  if (round.recorded)
    co_return fail(std::move(*round.recorded));
  co_return Result<void>{};
}

}  // namespace

std::optional<DownloadChunk> ChunkAssigner::next_chunk() {
  while (file_ < files_.size() && files_[file_].is_dir)
    ++file_;
  if (file_ == files_.size())
    return std::nullopt;
  const auto& file = files_[file_];
  const std::uint64_t length = std::min(file.size - offset_, kChunkSize);
  DownloadChunk chunk{file.relative_path, {}, offset_, length, 0};
  offset_ += length;  // at most the file's size, so it never wraps
  if (offset_ >= file.size) {
    ++file_;
    offset_ = 0;
  }
  return chunk;
}

const SocketAddr& ChunkAssigner::least_loaded(const std::vector<SocketAddr>& eligible) const {
  const auto load = [&](const SocketAddr& peer) {
    const auto found = assigned_.find(peer);
    return found == assigned_.end() ? std::uint64_t{0} : found->second;
  };
  const std::size_t start = static_cast<std::size_t>(counter_ % eligible.size());
  const SocketAddr* best = &eligible[start];
  for (std::size_t i = 1; i < eligible.size(); ++i) {
    const SocketAddr& candidate = eligible[(start + i) % eligible.size()];
    if (load(candidate) < load(*best))
      best = &candidate;
  }
  return *best;
}

PeerLists ChunkAssigner::next_round(std::size_t max_chunks) {
  PeerLists lists;
  for (std::size_t made = 0; made < max_chunks; ++made) {
    auto chunk = next_chunk();
    if (!chunk)
      break;
    const SocketAddr& best = least_loaded(eligible_peers(ctx_, chunk->relative_path));
    auto& load = assigned_[best];
    load = saturating_add(load, chunk->length);
    chunk->peer = best;
    ++counter_;
    add_to_peer_list(lists, best, std::move(*chunk));
  }
  return lists;
}

rt::Task<Result<void>> download_all_chunks(std::vector<db::GameFileDescription> files,
                                           const ChunkDownloadContext& ctx) {
  if (ctx.peers.empty())
    co_return fail("no peers available for game {}", ctx.game_id);
  ChunkAssigner assigner(files, ctx);
  for (auto lists = assigner.next_round(); !lists.empty(); lists = assigner.next_round())
    VESSIQ_CO_TRY(co_await download_round(std::move(lists), ctx));
  if (ctx.cancel.is_cancelled())
    co_return fail(cancelled_error(ctx.game_id));
  co_return Result<void>{};
}

rt::Task<void> discard_cancelled_download(fs::path game_dir, std::string game_id) {
  const auto discarded = co_await discard_download_payload(game_dir, game_id);
  if (!discarded)
    log::warn(kTarget, "Failed to discard cancelled download payload for {}: {}", game_id, discarded.error());
}

rt::Task<Result<void>> orchestrate_download(std::string game_id, std::vector<db::GameFileDescription> files,
                                            fs::path game_dir, DownloadSources sources, EventSender events,
                                            rt::CancellationToken cancel, DownloadOptions options) {
  if (sources.peers.empty())
    co_return fail("no peers available for game {}", game_id);
  if (cancel.is_cancelled())
    co_return fail(cancelled_error(game_id));
  VESSIQ_CO_TRY_ASSIGN(auto plan, plan_download(game_id, std::move(files)));
  VESSIQ_CO_TRY(co_await rt::spawn_blocking([&] { return confine_plan(game_dir, game_id, plan); }));
  VESSIQ_CO_TRY_ASSIGN(auto sentinel, VersionIniSentinel::make(plan.version_ini));
  const fs::path game_root = game_dir / game_id;
  VESSIQ_CO_TRY(co_await prepare_game_root(game_root));

  const auto checkpoint = [&](std::string_view name) {
    if (options.checkpoint)
      options.checkpoint(name);
    return cancel.is_cancelled();
  };
  if (checkpoint("prepared"))
    co_return fail(co_await cancellation_exit(game_dir, game_id));
  auto allocated = co_await preallocate_files(game_dir, game_id, plan.files, sentinel->relative_path());
  if (!allocated) {
    const bool cancelled = co_await clean_after_failure(game_dir, game_id, cancel);
    co_return fail(cancelled ? cancelled_error(game_id) : std::move(allocated).error());
  }
  if (checkpoint("allocated"))
    co_return fail(co_await cancellation_exit(game_dir, game_id));

  if (!events.send(events::DownloadGameFilesBegin{game_id})) {
    (void)co_await clean_after_failure(game_dir, game_id, cancel);
    co_return fail("channel closed");
  }
  auto progress = DownloadProgress::make(total_size(plan.files));
  PeerIds peer_ids;
  if (sources.peer_db) {
    const auto table = co_await sources.peer_db->read();
    peer_ids = peer_ids_at(*table, sources.peers);
  }
  const ChunkDownloadContext ctx{
      .game_id = game_id,
      .game_dir = game_dir,
      .peers = std::move(sources.peers),
      .file_peers = std::move(sources.file_peers),
      .events = events,
      .cancel = cancel,
      .sentinel = sentinel,
      .progress = progress,
      .fetch = std::move(options.fetch),
      .peer_db = std::move(sources.peer_db),
      .peer_ids = std::move(peer_ids),
  };
  auto transferred = co_await drive_with_progress(
      game_id, progress, events, download_all_chunks(plan.files, ctx), options.progress_interval);
  if (!transferred) {
    // A cancelled transfer ends with its own "download cancelled" error, which stands as it is.
    (void)co_await clean_after_failure(game_dir, game_id, cancel);
    co_return fail(std::move(transferred).error());
  }
  if (checkpoint("transferred"))
    co_return fail(co_await cancellation_exit(game_dir, game_id));

  auto synced = co_await sync_downloaded_files(game_dir, game_id, plan.files, sentinel->relative_path());
  if (synced)
    synced = co_await sentinel->commit(game_root);
  if (!synced) {
    (void)co_await clean_after_failure(game_dir, game_id, cancel);
    co_return fail(std::move(synced).error());
  }
  log::info(kTarget, "all files downloaded for game: {}", game_id);
  co_return Result<void>{};
}

}  // namespace vessiq::peer::download
