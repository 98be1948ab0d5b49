/*
 * Runs the file watcher and the set of game-folder watches against real temporary folders. The
 * first tests collect messages through an Inbox callback, the later ones through a channel given
 * to create_game_dir_watcher. That function yields an optional with the root and the set of
 * watched paths; reconcile_watches takes the same optional and brings it in line with the disk,
 * filling it when it is empty. Events come from another thread, so the tests wait with a deadline
 * for a named path.
 */
#include "peer/library/watcher.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "log/capture.hpp"
#include "peer/library/game_dir_watcher.hpp"
#include "support/permission_bound.hpp"
#include "support/temp_dir.hpp"

namespace vessiq::peer::library {
namespace {

using testing::TempDir;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Collects what the watcher's thread reports.
class Inbox {
 public:
  // The callback keeps a pointer to this Inbox, so the Inbox must outlive the watcher. The tests
  // declare it first, which makes the watcher go away before it.
  FsWatcher::Callback callback() {
    return [this](WatcherMessage message) {
      std::lock_guard lock(mutex_);
      messages_.push_back(std::move(message));
      changed_.notify_all();
    };
  }
  // Waits until some change event names `path` with a kind other than Access.
  bool wait_for(const stdfs::path& path, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    // The whole list is scanned again at each wake-up and nothing is removed, so an event that
    // came before the call counts too, and a limit of 0ms just looks at what has arrived.
    return changed_.wait_for(lock, limit, [&] {
      for (const auto& m : messages_) {
        const auto* change = std::get_if<ChangeEvent>(&m);
        // The path list must equal {path}: an event that names two paths does not match, even if
        // one of them is `path`.
        if (change && change->kind != ChangeKind::Access && change->paths == std::vector<stdfs::path>{path})
          return true;
      }
      return false;
    });
  }

 private:
  // Guards messages_, which the callback fills on the watcher's thread while the test reads it.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<WatcherMessage> messages_;
};

TEST(FsWatcher, ReportsDirectEntriesWithAbsolutePaths) {
  TempDir dir;
  Inbox inbox;
  auto watcher = FsWatcher::create(inbox.callback());
  ASSERT_TRUE(watcher);
  ASSERT_TRUE((*watcher)->watch(dir.path()));
  dir.write("new.ovk", "x");
  EXPECT_TRUE(inbox.wait_for(dir / "new.ovk"));
}

TEST(FsWatcher, IsNotRecursive) {
  TempDir dir;
  stdfs::create_directories(dir / "sub");
  Inbox inbox;
  auto watcher = FsWatcher::create(inbox.callback());
  ASSERT_TRUE(watcher);
  ASSERT_TRUE((*watcher)->watch(dir.path()));
  dir.write("sub/deep", "x");
  dir.write("marker", "x");
  // The marker is written after sub/deep, so its event shows that the watcher has got past the
  // earlier write. The check below can then use 0ms instead of waiting out a silence.
  ASSERT_TRUE(inbox.wait_for(dir / "marker"));
  EXPECT_FALSE(inbox.wait_for(dir / "sub/deep", 0ms));
}

TEST(FsWatcher, WatchAndUnwatchFailures) {
  TempDir dir;
  Inbox inbox;
  auto watcher = FsWatcher::create(inbox.callback());
  ASSERT_TRUE(watcher);
  EXPECT_FALSE((*watcher)->watch(dir / "missing"));
  // Removing a watch that was not set is a failure, whereas the same call succeeds once watch()
  // has accepted the path.
  EXPECT_FALSE((*watcher)->unwatch(dir.path()));
  ASSERT_TRUE((*watcher)->watch(dir.path()));
  EXPECT_TRUE((*watcher)->unwatch(dir.path()));
}

TEST(GameDirWatcher, WatchTargets) {
  TempDir dir;
  for (const char* game : {"a", "b", "c", ".vessiq"})
    stdfs::create_directories(dir / game);
  // The plain file, the link to a folder and the name with a byte that is not valid UTF-8 must
  // stay out of the targets, as must .vessiq from the loop above.
  dir.write("plain", "");
  stdfs::create_directory_symlink(dir / "a", dir / "link");
  stdfs::create_directories(dir / "bad\xff");
  auto targets = list_watch_targets(dir.path());
  ASSERT_TRUE(targets);
  // A directory is listed in no fixed order, so the targets are sorted before the comparison.
  std::sort(targets->begin(), targets->end());
  EXPECT_EQ(*targets, (std::vector<stdfs::path>{dir / "a", dir / "b", dir / "c"}));
  // A missing directory gives an empty list, not an error.
  EXPECT_EQ(list_watch_targets(dir / "missing").value(), std::vector<stdfs::path>());

  auto [sender, receiver] = rt::unbounded_channel<WatcherMessage>();
  const auto watcher = create_game_dir_watcher(dir.path(), sender);
  ASSERT_TRUE(watcher);
  EXPECT_EQ(watcher->watched.size(), 4u);  // the directory and its three game folders
}

TEST(GameDirWatcher, ReconcileFollowsTheGameFolders) {
  TempDir dir;
  stdfs::create_directories(dir / "a");
  auto [sender, receiver] = rt::unbounded_channel<WatcherMessage>();
  auto watcher = create_game_dir_watcher(dir.path(), sender);
  ASSERT_TRUE(watcher);
  stdfs::create_directories(dir / "b");
  stdfs::remove_all(dir / "a");
  // Between creation and this call b appeared and a went, so one pass has to both add and drop a
  // watch while the root stays.
  reconcile_watches(dir.path(), watcher, sender);
  ASSERT_TRUE(watcher);
  EXPECT_EQ(watcher->watched, (std::set<stdfs::path>{dir.path(), dir / "b"}));
}

// Waits until the channel holds a change event that names `path`.
bool wait_for_change(rt::Receiver<WatcherMessage>& receiver, const stdfs::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    // Messages that do not match are taken off the channel and lost, so a test must wait for its
    // paths in the order their events happen.
    while (auto message = receiver.try_recv()) {
      const auto* change = std::get_if<ChangeEvent>(&*message);
      if (change && std::ranges::count(change->paths, path) > 0)
        return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A game folder that cannot be watched costs only its own watch: the directory and the other game folders
// stay watched, the folder is named once, and it is watched once it can be (its change of mode is itself
// reported by the directory's watch).
TEST(GameDirWatcher, UnreadableGameFolderIsLeftOutAndTheRestWatched) {
  TempDir dir;
  for (const char* game : {"a", "closed", "c"})
    stdfs::create_directories(dir / game);
  ::chmod((dir / "closed").c_str(), 0);
  auto [sender, receiver] = rt::unbounded_channel<WatcherMessage>();
  log::ScopedCapture capture;
  std::optional<GameDirWatcher> watcher;
  // A privileged process can read a folder of mode 0, which would leave nothing to test; the
  // result tells whether the permissions really applied.
  const bool bound = testing::run_bound_by_permissions([&] {
    watcher = create_game_dir_watcher(dir.path(), sender);
    reconcile_watches(dir.path(), watcher, sender);
  });
  if (!bound) {
    ::chmod((dir / "closed").c_str(), 0755);
    GTEST_SKIP() << "this process reads folders of mode 0 even with its permission overrides dropped";
  }
  ASSERT_TRUE(watcher);
  EXPECT_EQ(watcher->watched, (std::set<stdfs::path>{dir.path(), dir / "a", dir / "c"}));
  const std::string warning = "Not watching game folder " + (dir / "closed").string() + ": failed to watch " +
                              (dir / "closed").string() +
                              ": Permission denied; its changes wait for the periodic scan";
  const auto records = capture.sink().records();
  // Creation and the reconcile after it both met the closed folder, so a count of one shows that
  // the second pass did not repeat the warning.
  EXPECT_EQ(std::ranges::count(records, log::CapturedRecord{log::Level::Warn,
                                                            "vessiq_peer::services::local_monitor", warning}),
            1);
  EXPECT_FALSE(capture.sink().contains_text("falling back to periodic scans"));
  dir.write("c/new.ovk", "x");
  EXPECT_TRUE(wait_for_change(receiver, dir / "c/new.ovk"));

  ::chmod((dir / "closed").c_str(), 0755);
  EXPECT_TRUE(wait_for_change(receiver, dir / "closed"));
  // Run under the same permission limits as before, so that the folder is watched because its mode
  // changed and not because this process may ignore modes.
  ASSERT_TRUE(testing::run_bound_by_permissions([&] { reconcile_watches(dir.path(), watcher, sender); }));
  ASSERT_TRUE(watcher);
  // The root, a, c and now closed.
  EXPECT_EQ(watcher->watched.size(), 4u);
}

TEST(GameDirWatcher, MissingDirectoryFallsBackUntilItExists) {
  TempDir dir;
  const auto games = dir / "games";
  auto [sender, receiver] = rt::unbounded_channel<WatcherMessage>();
  log::ScopedCapture capture;
  auto watcher = create_game_dir_watcher(games, sender);
  EXPECT_FALSE(watcher);
  EXPECT_TRUE(
      capture.sink().contains_text("Failed to initialize filesystem watcher for " + games.string() + ": "));
  EXPECT_TRUE(capture.sink().contains_text("; falling back to periodic scans"));
  stdfs::create_directories(games / "g");
  // With no watcher to adjust, reconcile builds one: the root and g make two watches.
  reconcile_watches(games, watcher, sender);
  ASSERT_TRUE(watcher);
  EXPECT_EQ(watcher->watched.size(), 2u);
}

TEST(GameDirWatcher, FollowsAChangedGameDirectory) {
  TempDir one;
  TempDir two;
  stdfs::create_directories(two / "g");
  auto [sender, receiver] = rt::unbounded_channel<WatcherMessage>();
  auto watcher = create_game_dir_watcher(one.path(), sender);
  ASSERT_TRUE(watcher);
  reconcile_watches(one.path().string() + "/", watcher, sender);  // a trailing separator is the same folder
  EXPECT_EQ(watcher->root, one.path());
  // Another root replaces the whole set: no path under the first directory may remain in
  // `watched`.
  reconcile_watches(two.path(), watcher, sender);
  ASSERT_TRUE(watcher);
  EXPECT_EQ(watcher->root, two.path());
  EXPECT_EQ(watcher->watched, (std::set<stdfs::path>{two.path(), two / "g"}));
}

}  // namespace
}  // namespace vessiq::peer::library
