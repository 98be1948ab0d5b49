/*
 * Runs `run_local_monitor` against real folders and real inotify events, with the publishing step
 * replaced by a recorder. The fixture spawns the monitor on a runtime of its own; the scans it
 * produces pass through `publish`, which updates the shared library state, may emit an event, and
 * then appends the scan to `Published`. The test thread meanwhile changes files, blocks until the
 * expected number of scans is recorded, and reads them by index. Where a test claims that nothing
 * more happens, it sleeps for a while and checks the count again. The last test calls
 * `load_local_library` directly with the same recorder.
 */
#include "peer/library/local_monitor.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "log/capture.hpp"
#include "peer/library/load.hpp"
#include "peer/library/state.hpp"
#include "rt/cancel.hpp"
#include "support/operations_probe.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace vessiq::peer::library {
namespace {

using testing::TempDir;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// What the stand-in for `broadcast_library_delta` saw, in call order. Call number `hold_call` (counted from
// 1) waits for `release` before it publishes.
struct Published {
  // Guards the counters, flags and vectors below. `hold_call` is written without it, so a test
  // must set it before start().
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<LocalLibraryScan> scans;
  std::vector<bool> emit_flags;
  // Counts arrivals, whereas `scans.size()` counts completions; the two differ while a call is
  // held.
  std::size_t calls = 0;
  // `calls` is incremented before the comparison, so the default 0 never matches and no call is
  // held.
  std::size_t hold_call = 0;
  bool held = false;
  // Cancelling this token opens the gate for the held call.
  rt::CancellationToken release;

  // Waits until the held call has arrived.
  bool wait_held() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return held; });
  }

  // Waits until at least `count` scans were published.
  bool wait_for(std::size_t count, std::chrono::milliseconds limit = 20s) {
    // Scans recorded before the wait began count too, so nothing is missed if the monitor was
    // faster than the test. False means the limit ran out.
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return scans.size() >= count; });
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return scans.size();
  }
  // Returns a copy, since a later push_back may move the vector's elements while the caller is
  // still looking at one. An index out of range throws.
  LocalLibraryScan at(std::size_t i) {
    std::lock_guard lock(mutex);
    return scans.at(i);
  }
};

// Publishes like the command handling as far as these tests look: the state takes a changed scan, and
// `LocalLibraryChanged` goes out when it changed or when asked.
rt::Task<void> publish(std::shared_ptr<Published> published, const PeerCtx& ctx, const EventSender& tx,
                       LocalLibraryScan scan, bool emit_when_unchanged) {
  // Decided under the mutex but acted on after it is released: waiting with the mutex held would
  // block wait_held() and the calls that arrive meanwhile.
  bool hold = false;
  {
    std::lock_guard lock(published->mutex);
    hold = ++published->calls == published->hold_call;
    // Stays true once set, so a later call cannot hide the held one from wait_held().
    published->held = published->held || hold;
    published->changed.notify_all();
  }
  if (hold)
    co_await published->release.cancelled();
  {
    // The write guard covers both the comparison and the update, so concurrent calls cannot
    // interleave here. It is gone before the scan is recorded, which means a test woken by
    // wait_for() finds the state already updated.
    auto state = co_await ctx.local_library->write();
    const bool changed = state->revision != scan.revision || state->games != scan.summaries;
    if (changed) {
      state->games = scan.summaries;
      state->revision = scan.revision;
      state->digest = compute_library_digest(state->games);
    }
    if (changed || emit_when_unchanged) {
      // The event gets copies of the games, because the pointers refer to `scan.game_db` and the
      // scan is moved away below.
      std::vector<db::Game> games;
      for (const auto* game : db::all_games_sorted(scan.game_db))
        games.push_back(*game);
      emit_event(tx, events::LocalLibraryChanged{std::move(games)});
    }
  }
  std::lock_guard lock(published->mutex);
  // The move has to come last, as the state and the event above still read from `scan`.
  published->scans.push_back(std::move(scan));
  published->emit_flags.push_back(emit_when_unchanged);
  published->changed.notify_all();
}

class LocalMonitorTest : public ::testing::Test {
 protected:
  // The catalog holds the ids `g` and `h`, hence the folder names used in the tests.
  LocalMonitorTest() {
    ctx_ = make_peer_ctx(games_.path(), state_.path(), make_shared_lock<PeerDb>(), nullptr,
                         make_shared_lock<CatalogIds>(CatalogIds{"g", "h"}), "local", rt::CancellationToken(),
                         nullptr);
  }
  // The monitor must have ended before the members it works with are destroyed, also when an
  // ASSERT left the test early.
  ~LocalMonitorTest() override { stop(); }

  BroadcastLibraryDelta broadcast() {
    // The record is shared by value, but `publish` is a coroutine that keeps `ctx` and `tx` as
    // references across its suspensions, so both must outlive the task.
    return [published = published_](const PeerCtx& ctx, const EventSender& tx, std::optional<std::string>,
                                    LocalLibraryScan scan,
                                    bool emit) { return publish(published, ctx, tx, std::move(scan), emit); };
  }

  // The default of an hour keeps the periodic tick out of the tests, so scans after the first come
  // from file events.
  void start(rt::Duration interval = 1h) {
    monitor_ = asio::co_spawn(runtime_.executor(), run_local_monitor(ctx_, event_tx_, broadcast(), interval),
                              asio::use_future);
  }
  // Can be called twice: get() leaves the future invalid, and the second call returns at once.
  // `release` is cancelled first because a call held in `publish` waits for that token alone and
  // would not notice the shutdown.
  void stop() {
    if (!monitor_.valid())
      return;
    published_->release.cancel();
    ctx_.shutdown.cancel();
    EXPECT_TRUE(monitor_.get());
    ctx_.task_tracker.close();
    runtime_.block_on(ctx_.task_tracker.wait());
  }

  // Makes a file outside the game directory and renames it into place: one notification for the game folder.
  void drop_file(const std::string& relative, std::string_view content = "ovk") {
    // The counter keeps staged names distinct. A rename works only within one filesystem, so both
    // temporary folders must be on the same one.
    const auto staged = state_.write("staged-" + std::to_string(staged_++), content);
    stdfs::rename(staged, games_ / relative);
  }

  TempDir games_;
  TempDir state_;
  rt::Runtime runtime_{4};
  // Destroyed before `runtime_`, which is declared earlier and still has running threads then;
  // stop() has to have finished the tasks by that point.
  PeerCtx ctx_;
  std::pair<EventSender, EventReceiver> events_ = rt::unbounded_channel<PeerEvent>();
  // Refers into `events_` and must therefore be declared after it.
  EventSender& event_tx_ = events_.first;
  std::shared_ptr<Published> published_ = std::make_shared<Published>();
  std::future<Result<void>> monitor_;
  int staged_ = 0;
};

TEST_F(LocalMonitorTest, NewArchiveGivesExactlyOneRescanAndAPublishedChange) {
  stdfs::create_directories(games_ / "g");
  start();
  ASSERT_TRUE(published_->wait_for(1));  // the first full scan runs at once
  EXPECT_TRUE(published_->at(0).summaries.empty());
  drop_file("g/new.ovk");
  ASSERT_TRUE(published_->wait_for(2));
  // Gives a surplus rescan time to show up before the count is checked.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(published_->size(), 2u);
  const auto scan = published_->at(1);
  ASSERT_TRUE(scan.summaries.contains("g"));
  EXPECT_EQ(scan.summaries.at("g").size, 3u);
  // The empty first scan left the revision at 0; finding `g` raised it to 1.
  EXPECT_EQ(scan.revision, 1u);
  // The context is a parameter, not a capture: parameters are copied into the coroutine's frame
  // and live as long as the task.
  const auto state = runtime_.block_on([](PeerCtx ctx) -> rt::Task<LocalLibraryState> {
    co_return *co_await ctx.local_library->read();
  }(ctx_));
  EXPECT_EQ(state.revision, 1u);
  EXPECT_TRUE(state.games.contains("g"));
  // The first event in the queue is already the one for `g`, since the empty first scan matched
  // the initial state and emitted nothing.
  auto event = events_.second.try_recv();
  ASSERT_TRUE(event);
  ASSERT_TRUE(event->get_if<events::LocalLibraryChanged>());
  EXPECT_EQ(event->get_if<events::LocalLibraryChanged>()->games.at(0).id, "g");
}

TEST_F(LocalMonitorTest, TenEventsDuringAHeldRescanCauseOneMoreRescan) {
  stdfs::create_directories(games_ / "g");
  stdfs::create_directories(games_ / "h");
  published_->hold_call = 2;  // the rescan of g for its first new file, once it has scanned
  start();
  ASSERT_TRUE(published_->wait_for(1));
  drop_file("g/first.ovk");
  ASSERT_TRUE(published_->wait_held());
  for (int i = 0; i < 10; ++i)
    drop_file("g/more" + std::to_string(i) + ".ovk");
  // The watcher reports in order: once the rescan of h for a later file is published, the monitor has taken
  // all ten events of g.
  drop_file("h/later.ovk");
  // The held rescan is call 2 but is not recorded yet, so index 1 belongs to `h`. After the
  // release, the held scan of `g` becomes index 2 and its follow-up index 3.
  ASSERT_TRUE(published_->wait_for(2));
  EXPECT_EQ(published_->at(1).summaries.at("h").size, 3u);
  published_->release.cancel();
  ASSERT_TRUE(published_->wait_for(4));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(published_->size(), 4u);  // the held rescan of g and exactly one more
  // Scanned before the ten files came: one file of 3 bytes.
  EXPECT_EQ(published_->at(2).summaries.at("g").size, 3u);
  // Eleven files of 3 bytes each, so the single follow-up has seen all ten later files.
  EXPECT_EQ(published_->at(3).summaries.at("g").size, 33u);
}

TEST_F(LocalMonitorTest, EventsForAGameUnderAnOperationAreDropped) {
  stdfs::create_directories(games_ / "g");
  // Registered before the monitor starts, so `g` is already busy when its event arrives.
  runtime_.block_on([](PeerCtx ctx) -> rt::Task<void> {
    (*co_await OperationRegistryProbe::operations(*ctx.operations).write())["g"] = OperationKind::Downloading;
  }(ctx_));
  log::ScopedCapture capture;
  start();
  ASSERT_TRUE(published_->wait_for(1));
  drop_file("g/new.ovk");
  // A dropped event publishes nothing that could be waited for, so the log is polled instead.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  const std::string line = "Dropping filesystem event for g: operation active";
  while (!capture.sink().contains(log::Level::Debug, "vessiq_peer::services::local_monitor", line) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(capture.sink().contains(log::Level::Debug, "vessiq_peer::services::local_monitor", line));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(published_->size(), 1u);
}

TEST_F(LocalMonitorTest, ChangesInsideReservedEntriesAndAccessAreIgnored) {
  stdfs::create_directories(games_ / "g/local");
  games_.write("g/game.ovk", "1");
  start();
  ASSERT_TRUE(published_->wait_for(1));
  games_.write("g/local/deep", "x");  // not watched: deeper than the game folder
  // Lands directly in `g`, which is watched, so it is the name that must keep it from causing a
  // rescan.
  drop_file("g/.version.ini.tmp");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(published_->size(), 1u);
}

// Whether an inotify descriptor of this process watches `dir` (by inode, as /proc/self/fdinfo lists watches).
bool watched(const stdfs::path& dir) {
  struct stat st {};
  // A folder that does not exist yet counts as not watched, so callers may poll early.
  if (::stat(dir.c_str(), &st) != 0)
    return false;
  // fdinfo prints the inode in hexadecimal. The spaces on both sides prevent partial matches:
  // inode 26 is searched as " ino:1a " and does not match "ino:1a5".
  const std::string ino = fmt::format(" ino:{:x} ", st.st_ino);
  for (const auto& entry : stdfs::directory_iterator("/proc/self/fdinfo")) {
    // If the descriptor was closed in the meantime, the stream fails to open and simply yields no
    // lines.
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("inotify ") && line.find(ino) != std::string::npos)
        return true;
    }
  }
  return false;
}

TEST_F(LocalMonitorTest, DirectoryThatAppearsLaterIsWatchedAfterTheNextTick) {
  const auto later = games_ / "later";
  runtime_.block_on([](PeerCtx ctx, stdfs::path dir) -> rt::Task<void> {
    *co_await ctx.game_dir->write() = dir;
  }(ctx_, later));
  log::ScopedCapture capture;
  // Taken before start(), so the second tick cannot come earlier than 6 s after it. That makes the
  // limit below proof that the third scan was not a tick's.
  const auto started = std::chrono::steady_clock::now();
  start(3s);
  ASSERT_TRUE(published_->wait_for(1));
  EXPECT_TRUE(capture.sink().contains_text("Failed to initialize filesystem watcher for " + later.string()));
  stdfs::create_directories(later / "g");
  ASSERT_TRUE(published_->wait_for(2));  // the tick at 3 s; its reconciliation sets the watcher up
  // A file dropped before the watch exists would cause no event and be found only by the next
  // tick.
  ASSERT_TRUE(vessiq::testing::wait_until([&] { return watched(later / "g"); }));
  drop_file("later/g/new.ovk");
  ASSERT_TRUE(published_->wait_for(3));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);  // before the next tick: the watcher saw it
  EXPECT_TRUE(published_->at(2).summaries.contains("g"));
}

TEST_F(LocalMonitorTest, WatcherErrorsAndFailedScansAreLogged) {
  stdfs::create_symlink("loop", games_ / "loop");
  runtime_.block_on([](PeerCtx ctx, stdfs::path dir) -> rt::Task<void> {
    *co_await ctx.game_dir->write() = dir;
  }(ctx_, games_ / "loop"));  // a link to itself cannot be examined: the scan fails
  log::ScopedCapture capture;
  start();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!capture.sink().contains_text("Failed to scan local games directory: ") &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(
      capture.sink().contains(log::Level::Error, "vessiq_peer::services::local_monitor",
                              "Failed to scan local games directory: Too many levels of symbolic links"));
  // A failed scan is logged and not handed to the publisher.
  EXPECT_EQ(published_->size(), 0u);
}

TEST_F(LocalMonitorTest, LoadLocalLibraryPublishesWithTheFlag) {
  games_.write("g/game.ovk", "1");
  // No monitor is started here, so `monitor_` stays invalid and stop() has nothing to do.
  ASSERT_TRUE(runtime_.block_on(load_local_library(ctx_, event_tx_, games_.path(), true, broadcast())));
  ASSERT_EQ(published_->size(), 1u);
  EXPECT_TRUE(published_->emit_flags.at(0));
  EXPECT_TRUE(published_->at(0).summaries.contains("g"));
  stdfs::create_symlink("loop", games_ / "loop");
  const auto failed =
      runtime_.block_on(load_local_library(ctx_, event_tx_, games_ / "loop", false, broadcast()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain(), "Too many levels of symbolic links");
  // Still the one scan from before: the failure is returned to the caller without calling the
  // publisher.
  EXPECT_EQ(published_->size(), 1u);
}

}  // namespace
}  // namespace vessiq::peer::library
