#pragma once
#include "peer/internal.hpp"

// The end of a round of chunks. The floor of a chunk's stream (64 KiB per stall limit) ends a dead peer, not
// a slow one: a peer that has delivered its chunks and has none left also takes a chunk that another peer
// moves far behind pace. Both transfers write the same bytes at the same offsets; the first to deliver the
// chunk wins, the other's stream is stopped and its try is not counted as a failure.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "peer/download/chunk.hpp"
#include "peer/download/retry.hpp"
#include "rt/channel.hpp"
#include "rt/time.hpp"

namespace vessiq::peer::download {

/// A chunk is taken by an idle peer too when its transfer, at the pace it has kept, still needs more than
/// this many times what the idle peer needs for the whole chunk at the best pace it has delivered at; a
/// transfer is judged once it has run for that share of the idle peer's time.
inline constexpr double kFarBehind = 4;

/// The chunks of one round, the transfers that run them and the pace of the peers; shared by the round's
/// transfers and its scheduler. Every member may be called from any thread.
class ChunkBoard {
 public:
  /// One running transfer of a chunk; its registration ends when it is destroyed.
  class Entry {
   public:
    Entry(Entry&& other) noexcept;
    Entry& operator=(Entry&&) = delete;
    ~Entry();

    /// The chunk has arrived whole: every other transfer of it is stopped. False when another transfer
    /// delivered it first.
    bool deliver(rt::Clock::time_point now = rt::Clock::now());

   private:
    friend class ChunkBoard;
    Entry(ChunkBoard* board, std::size_t chunk, std::uint64_t id) : board_(board), chunk_(chunk), id_(id) {}

    ChunkBoard* board_;
    std::size_t chunk_;
    std::uint64_t id_;
  };

  /// A round of `lists` (per peer, by the address its transfer talks to); `progress` tells how far each chunk
  /// has come.
  ChunkBoard(const PeerLists& lists, std::shared_ptr<const DownloadProgress> progress);
  ChunkBoard(const ChunkBoard&) = delete;
  ChunkBoard& operator=(const ChunkBoard&) = delete;

  /// Registers a transfer of `chunk` from `peer` whose request has been sent; `stop` ends it (called at most
  /// once, from any thread, while the entry lives) when another transfer delivers the chunk first. None when
  /// the chunk has been delivered already, or is not of this round.
  std::optional<Entry> begin(const DownloadChunk& chunk, const SocketAddr& peer, std::function<void()> stop,
                             rt::Clock::time_point now = rt::Clock::now());
  /// Whether some transfer has delivered the chunk.
  bool delivered(const DownloadChunk& chunk) const;
  /// The peer's transfer of its own chunks, or of the chunks it took, has ended.
  void peer_done(const SocketAddr& peer);
  /// The chunks that an idle `peer` (one whose transfers have all ended and that has delivered some chunk)
  /// takes too: at most `kMaxInFlightChunksPerPeer` of the chunks far behind pace whose file it `may_serve`,
  /// those in transfer first, then those waiting behind transfers that are all far behind. A chunk is taken
  /// once; the peer counts as busy until `peer_done`. Each chunk's `peer` is the peer that has it already.
  std::vector<DownloadChunk> take_behind(const SocketAddr& peer,
                                         const std::function<bool(const DownloadChunk&)>& may_serve,
                                         rt::Clock::time_point now = rt::Clock::now());

 private:
  struct Running {
    std::uint64_t id;
    SocketAddr peer;
    rt::Clock::time_point started;
    std::function<void()> stop;
  };
  struct ChunkState {
    DownloadChunk chunk;
    SocketAddr owner;  // the peer the round gave it to
    std::vector<Running> running{};
    bool owner_began = false;
    bool taken = false;  // a second peer has it too
    bool delivered = false;
  };
  struct PeerState {
    bool own_running = false;  // its transfer of its own chunks has not ended
    bool busy = false;
    double best_rate = 0;  // bytes per second of its fastest delivered chunk
  };
  using Key = std::pair<std::string, std::uint64_t>;

  void end(std::size_t chunk, std::uint64_t id);
  bool deliver(std::size_t chunk, std::uint64_t id, rt::Clock::time_point now);
  const Running* owner_run(const ChunkState& state) const;
  // Whether `run` of the chunk would still need far more than a peer at `rate` (bytes per second) needs.
  bool running_behind(const ChunkState& state, const Running& run, double rate,
                      rt::Clock::time_point now) const;
  // Whether every chunk that `owner` has in transfer is far behind, and it has one.
  bool stuck(const SocketAddr& owner, double rate, rt::Clock::time_point now) const;

  const std::shared_ptr<const DownloadProgress> progress_;
  mutable std::mutex mutex_;
  std::vector<ChunkState> chunks_;
  std::map<Key, std::size_t> index_;
  std::map<SocketAddr, PeerState> peers_;
  std::uint64_t next_id_ = 0;
};

/// Runs beside a round's first pass until `closing` is cancelled: whenever a peer of `peers` (pairs of the
/// peer's address at the start, as `file_peers` name it, and the address its transfer talks to) is idle, it
/// gives it the chunks it takes (`take_behind`), on a transfer of their own. `wake` brings news of a peer
/// whose transfer ended (its sending side must outlive the call); the board is looked at again every
/// `recheck` besides. Returns the outcomes of those transfers once they have all ended.
rt::Task<std::vector<ChunkOutcome>> run_endgame(const ChunkDownloadContext& ctx,
                                                std::shared_ptr<ChunkBoard> board,
                                                std::vector<std::pair<SocketAddr, SocketAddr>> peers,
                                                rt::Receiver<SocketAddr> wake, rt::CancellationToken closing,
                                                rt::Duration recheck);

}  // namespace vessiq::peer::download
