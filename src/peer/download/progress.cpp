/*
 * Counts the bytes and transfers of a download and reports them while it runs. A transfer
 * registers for a guard and passes its bytes to record_chunk_bytes, which feeds two counters:
 * received_bytes, from which the speed is derived, and downloaded_bytes, which does not credit a
 * repeated chunk twice. drive_with_progress runs the transfers against a ticker that samples these
 * counters and takes no part in the counting.
 */
#include "peer/download/progress.hpp"

#include "rt/race.hpp"
#include "util/saturating.hpp"

namespace vessiq::peer::download {

namespace {

// Computes the speed since the previous event and moves the reporter on to now.
std::uint64_t advance(ProgressReporter& reporter) {
  const auto now = rt::Clock::now();
  const std::uint64_t received = reporter.progress->received_bytes.load(std::memory_order_relaxed);
  // A reading below the last one counts as no progress, since the unsigned subtraction would wrap
  // to a huge speed.
  const std::uint64_t delta =
      received >= reporter.last_received_bytes ? received - reporter.last_received_bytes : 0;
  const std::uint64_t speed = bytes_per_second(delta, reporter.last_tick, now);
  reporter.last_tick = now;
  reporter.last_received_bytes = received;
  return speed;
}

rt::Task<void> tick_forever(ProgressReporter& reporter, rt::Interval& interval) {
  for (;;) {
    co_await interval.tick();
    emit_download_progress(reporter, advance(reporter));
  }
}

}  // namespace

std::size_t DownloadProgress::active_peer_count() const {
  std::lock_guard lock(in_flight_mutex_);
  return in_flight_.size();
}

std::size_t DownloadProgress::in_flight_count(const SocketAddr& peer) const {
  std::lock_guard lock(in_flight_mutex_);
  const auto found = in_flight_.find(peer);
  return found == in_flight_.end() ? 0 : found->second;
}

std::uint64_t DownloadProgress::chunk_credit(const std::string& relative_path, std::uint64_t offset) const {
  std::lock_guard lock(credits_mutex_);
  const auto found = chunk_credits_.find({relative_path, offset});
  return found == chunk_credits_.end() ? 0 : found->second;
}

InFlightGuard::InFlightGuard(std::shared_ptr<DownloadProgress> progress, SocketAddr peer,
                             std::string relative_path, std::uint64_t offset, std::uint64_t expected)
    : progress_(std::move(progress)),
      peer_(std::move(peer)),
      relative_path_(std::move(relative_path)),
      offset_(offset),
      expected_(expected) {}

// Moving the shared pointer leaves other.progress_ null, which the destructor takes as nothing to
// release, so the count drops once per registration and not once per guard object.
InFlightGuard::InFlightGuard(InFlightGuard&& other) noexcept
    : progress_(std::move(other.progress_)),
      peer_(std::move(other.peer_)),
      relative_path_(std::move(other.relative_path_)),
      offset_(other.offset_),
      expected_(other.expected_),
      received_(other.received_) {}

InFlightGuard::~InFlightGuard() {
  if (!progress_)
    return;
  std::lock_guard lock(progress_->in_flight_mutex_);
  const auto found = progress_->in_flight_.find(peer_);
  if (found == progress_->in_flight_.end())
    return;
  // The last transfer of a peer erases the entry instead of storing 0, because active_peer_count
  // is simply the size of the map.
  if (found->second >= 2)
    --found->second;
  else
    progress_->in_flight_.erase(found);
}

InFlightGuard register_in_flight(std::shared_ptr<DownloadProgress> progress, SocketAddr peer,
                                 std::string relative_path, std::uint64_t offset, std::uint64_t length) {
  {
    std::lock_guard lock(progress->in_flight_mutex_);
    ++progress->in_flight_[peer];
  }
  return InFlightGuard(std::move(progress), std::move(peer), std::move(relative_path), offset, length);
}

void record_chunk_bytes(InFlightGuard& guard, std::uint64_t n) {
  DownloadProgress& progress = *guard.progress_;
  saturating_add(progress.received_bytes, n);
  guard.received_ = saturating_add(guard.received_, n);
  // An expected length of 0 means no cap.
  const std::uint64_t capped =
      guard.expected_ == 0 ? guard.received_ : std::min(guard.received_, guard.expected_);
  std::uint64_t delta = 0;
  {
    std::lock_guard lock(progress.credits_mutex_);
    // The map keeps the best total that any attempt at this chunk has reached. With an expected
    // length of 100, a first attempt that stops at 60 credits 60; a retry credits nothing at 40,
    // and 30 once it reaches 90.
    auto [entry, inserted] =
        progress.chunk_credits_.try_emplace({guard.relative_path_, guard.offset_}, capped);
    if (inserted) {
      delta = capped;
    } else if (entry->second < capped) {
      delta = capped - entry->second;
      entry->second = capped;
    }
  }
  if (delta > 0)
    saturating_add(progress.downloaded_bytes, delta);
}

std::uint64_t bytes_per_second(std::uint64_t delta, rt::Clock::time_point since, rt::Clock::time_point now) {
  // Time that has not advanced counts as 0 ms and is raised to 1 below, which avoids a division by
  // zero. 1500 bytes in 500 ms give 1500 * 1000 / 500 = 3000; the product is taken in 128 bits
  // because it can exceed 64.
  const auto elapsed_ms = now > since
                              ? std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count()
                              : std::int64_t{0};
  const unsigned __int128 speed = static_cast<unsigned __int128>(delta) * 1000 /
                                  static_cast<unsigned __int128>(std::max<std::int64_t>(elapsed_ms, 1));
  return speed > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(speed);
}

void emit_download_progress(ProgressReporter& reporter, std::uint64_t speed) {
  const DownloadProgress& progress = *reporter.progress;
  const std::uint64_t total = progress.total_bytes;
  const std::uint64_t downloaded = progress.downloaded_bytes.load(std::memory_order_relaxed);
  // The reported bytes are held to the total, except that a total of 0 sets no limit.
  emit_event(reporter.events, events::DownloadGameFilesProgress{
                                  .id = reporter.game_id,
                                  .downloaded_bytes = total == 0 ? downloaded : std::min(downloaded, total),
                                  .total_bytes = total,
                                  .bytes_per_second = speed,
                                  .active_peer_count = progress.active_peer_count(),
                              });
}

rt::Task<Result<void>> drive_with_progress(std::string game_id, std::shared_ptr<DownloadProgress> progress,
                                           EventSender events, rt::Task<Result<void>> chunk_download,
                                           rt::Duration interval) {
  // The pointer is copied, not moved, because the last field still reads through it. That reading
  // is the baseline, so bytes received earlier do not inflate the first speed.
  ProgressReporter reporter{
      .game_id = std::move(game_id),
      .last_tick = rt::Clock::now(),
      .progress = progress,
      .events = std::move(events),
      .last_received_bytes = progress->received_bytes.load(std::memory_order_relaxed),
  };
  emit_download_progress(reporter, 0);
  rt::Interval ticks(interval);
  co_await ticks.tick();  // the first tick is now and sends nothing
  // tick_forever has no return, so the chunk download is what decides the race, and its result is
  // read from index 0.
  auto outcome = co_await rt::race(std::move(chunk_download), tick_forever(reporter, ticks));
  // The closing speed is measured from the last tick, so it covers just the part of an interval
  // that remained.
  emit_download_progress(reporter, advance(reporter));
  co_return std::move(std::get<0>(outcome));
}

}  // namespace vessiq::peer::download
