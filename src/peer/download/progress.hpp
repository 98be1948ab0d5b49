#pragma once
#include "peer/internal.hpp"

// Progress of one download: the shared record that the chunk transfers update, and the ticker that reports it
// as `DownloadGameFilesProgress` at the start, every 500 ms and at the end. Log target
// "vessiq_peer::download::progress".
//
// The counters are atomics; the two maps each sit behind a plain mutex that is held for one map operation and
// never across a suspension point, and no code holds both.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "peer/events.hpp"
#include "peer/peer_db.hpp"
#include "rt/time.hpp"

namespace vessiq::peer::download {

using proto::SocketAddr;

class InFlightGuard;

class DownloadProgress {
 public:
  explicit DownloadProgress(std::uint64_t total_bytes) : total_bytes(total_bytes) {}
  static std::shared_ptr<DownloadProgress> make(std::uint64_t total_bytes) {
    return std::make_shared<DownloadProgress>(total_bytes);
  }

  /// The total size of the download; fixed at creation.
  const std::uint64_t total_bytes;
  /// Bytes credited to chunks: each chunk counts at most its length, however often it is transferred.
  std::atomic<std::uint64_t> downloaded_bytes{0};
  /// Every byte any transfer received, repeated transfers included; the speed comes from it.
  std::atomic<std::uint64_t> received_bytes{0};

  /// The number of peers with a chunk in transfer.
  std::size_t active_peer_count() const;
  /// The bytes credited so far to the chunk at (path, offset).
  std::uint64_t chunk_credit(const std::string& relative_path, std::uint64_t offset) const;
  /// The number of chunks of `peer` in transfer.
  std::size_t in_flight_count(const SocketAddr& peer) const;

 private:
  friend class InFlightGuard;
  friend InFlightGuard register_in_flight(std::shared_ptr<DownloadProgress>, SocketAddr, std::string,
                                          std::uint64_t, std::uint64_t);
  friend void record_chunk_bytes(InFlightGuard&, std::uint64_t);

  mutable std::mutex credits_mutex_;
  std::map<std::pair<std::string, std::uint64_t>, std::uint64_t> chunk_credits_;  // entries never removed
  mutable std::mutex in_flight_mutex_;
  std::unordered_map<SocketAddr, std::size_t, SocketAddrHash> in_flight_;  // entries only while >= 1
};

/// The registration of one chunk transfer in the progress record; released when destroyed.
class InFlightGuard {
 public:
  InFlightGuard(InFlightGuard&& other) noexcept;
  InFlightGuard& operator=(InFlightGuard&&) = delete;
  InFlightGuard(const InFlightGuard&) = delete;
  ~InFlightGuard();

 private:
  friend InFlightGuard register_in_flight(std::shared_ptr<DownloadProgress>, SocketAddr, std::string,
                                          std::uint64_t, std::uint64_t);
  friend void record_chunk_bytes(InFlightGuard&, std::uint64_t);
  InFlightGuard(std::shared_ptr<DownloadProgress> progress, SocketAddr peer, std::string relative_path,
                std::uint64_t offset, std::uint64_t expected);

  std::shared_ptr<DownloadProgress> progress_;
  SocketAddr peer_;
  std::string relative_path_;
  std::uint64_t offset_;
  std::uint64_t expected_;
  std::uint64_t received_ = 0;
};

/// Counts one more chunk of `peer` in transfer until the guard goes.
InFlightGuard register_in_flight(std::shared_ptr<DownloadProgress> progress, SocketAddr peer,
                                 std::string relative_path, std::uint64_t offset, std::uint64_t length);
/// Credits `n` newly received bytes of the guard's chunk: all of them to `received_bytes`, and to
/// `downloaded_bytes` what this attempt has received beyond the best earlier attempt, up to the chunk's
/// length.
void record_chunk_bytes(InFlightGuard& guard, std::uint64_t n);

/// Bytes per second from `delta` bytes over the whole milliseconds between two instants (at least one).
std::uint64_t bytes_per_second(std::uint64_t delta, rt::Clock::time_point since, rt::Clock::time_point now);

/// The ticker's state between two events.
struct ProgressReporter {
  std::string game_id;
  rt::Clock::time_point last_tick;
  std::shared_ptr<DownloadProgress> progress;
  EventSender events;
  std::uint64_t last_received_bytes = 0;
};

/// Sends one `DownloadGameFilesProgress` with the given speed (through `emit_event`).
void emit_download_progress(ProgressReporter& reporter, std::uint64_t bytes_per_second);

/// Runs the chunk download, sending a progress event at once, one per tick of `interval` (missed ticks come
/// back to back), and a final one when the chunk download has ended; returns its result.
rt::Task<Result<void>> drive_with_progress(std::string game_id, std::shared_ptr<DownloadProgress> progress,
                                           EventSender events, rt::Task<Result<void>> chunk_download,
                                           rt::Duration interval = std::chrono::milliseconds(500));

}  // namespace vessiq::peer::download
