/*
 * Runs the file system watcher and the game directory logic built on it against real temporary
 * directories. The FsWatcher tests gather what the callback reports in an Inbox and wait for a
 * given path to appear in it. The GameDirWatcher tests look at state instead: they change folders
 * on disk, call reconcile_watches themselves and compare the watched set, so they do not depend on
 * when events arrive.
 */
#include "peer/library/watcher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "log/capture.hpp"
#include "peer/library/game_dir_watcher.hpp"
#include "support/temp_dir.hpp"

namespace vessiq::peer::library {
namespace {

using testing::TempDir;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Collects what the watcher's thread reports.
class Inbox {
 public:
  // The callback holds a plain pointer to this Inbox, so the Inbox must outlive the watcher. The
  // tests declare it first, which makes it the last of the two to be destroyed.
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
    // Looks through all messages kept so far, so an event that came before the call counts too.
    // With a limit of 0ms it is a plain look at what has already arrived.
    return changed_.wait_for(lock, limit, [&] {
      for (const auto& m : messages_) {
        const auto* change = std::get_if<ChangeEvent>(&m);
        // The whole path list is compared: an event that names two paths, one of them `path`, does
        // not match.
        if (change && change->kind != ChangeKind::Access && change->paths == std::vector<stdfs::path>{path})
          return true;
      }
      return false;
    });
  }

 private:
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
  // The marker is written after sub/deep, so once it is reported an event for the earlier write
  // would be in the inbox too, and the next check need not wait.
  ASSERT_TRUE(inbox.wait_for(dir / "marker"));
  EXPECT_FALSE(inbox.wait_for(dir / "sub/deep", 0ms));
}

TEST(FsWatcher, WatchAndUnwatchFailures) {
  TempDir dir;
  Inbox inbox;
  auto watcher = FsWatcher::create(inbox.callback());
  ASSERT_TRUE(watcher);
  EXPECT_FALSE((*watcher)->watch(dir / "missing"));
  // Unwatching fails here because the directory is not watched yet; after the successful watch
  // below, the same call succeeds.
  EXPECT_FALSE((*watcher)->unwatch(dir.path()));
  ASSERT_TRUE((*watcher)->watch(dir.path()));
  EXPECT_TRUE((*watcher)->unwatch(dir.path()));
}

TEST(GameDirWatcher, WatchTargets) {
  TempDir dir;
  for (const char* game : {"a", "b", "c", ".vessiq"})
    stdfs::create_directories(dir / game);
  // None of the next entries may become a target: a plain file, a symlink to a directory and a
  // folder whose name is not valid UTF-8. The hidden .vessiq folder created above is left out as
  // well.
  dir.write("plain", "");
  stdfs::create_directory_symlink(dir / "a", dir / "link");
  stdfs::create_directories(dir / "bad\xff");
  auto targets = list_watch_targets(dir.path());
  ASSERT_TRUE(targets);
  // Directory iteration has no fixed order, so the list is sorted before it is compared.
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
  // One call has to both drop the removed folder and add the new one, while the watch on the
  // directory itself stays.
  reconcile_watches(dir.path(), watcher, sender);
  ASSERT_TRUE(watcher);
  EXPECT_EQ(watcher->watched, (std::set<stdfs::path>{dir.path(), dir / "b"}));
}

TEST(GameDirWatcher, MissingDirectoryFallsBackUntilItExists) {
  TempDir dir;
  const auto games = dir / "games";
  auto [sender, receiver] = rt::unbounded_channel<WatcherMessage>();
  // Must be in place before the watcher is created, as the failure is logged during that call.
  log::ScopedCapture capture;
  auto watcher = create_game_dir_watcher(games, sender);
  EXPECT_FALSE(watcher);
  EXPECT_TRUE(
      capture.sink().contains_text("Failed to initialize filesystem watcher for " + games.string() + ": "));
  EXPECT_TRUE(capture.sink().contains_text("; falling back to periodic scans"));
  stdfs::create_directories(games / "g");
  // The same call that updates a watcher also creates one when `watcher` is empty, which is how
  // the fallback ends once the directory exists.
  reconcile_watches(games, watcher, sender);
  ASSERT_TRUE(watcher);
  // The two are the games directory and its folder g.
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
  // A different directory replaces the root and the whole watched set; nothing of the first
  // directory may remain in it.
  reconcile_watches(two.path(), watcher, sender);
  ASSERT_TRUE(watcher);
  EXPECT_EQ(watcher->root, two.path());
  EXPECT_EQ(watcher->watched, (std::set<stdfs::path>{two.path(), two / "g"}));
}

}  // namespace
}  // namespace vessiq::peer::library
