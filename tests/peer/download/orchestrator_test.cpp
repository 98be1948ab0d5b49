/*
 * Drives orchestrate_download in-process with a fake transport and checks the files, errors and
 * events it leaves. The fixture's fake hands each chunk to a replaceable behaviour, which by
 * default writes recognisable bytes; tests swap it to fail, cancel or wait. Checkpoint callbacks
 * let a test look at the disk or cancel at a named stage. Most checks compare the tree of the game
 * directory before and after, so a stray temporary file shows up as well as a lost one.
 */
#include <gtest/gtest.h>

#include "download_test_support.hpp"
#include "log/capture.hpp"
#include "platform/fs.hpp"
#include "rt/time.hpp"

namespace vessiq::peer::download::testing {
namespace {

using namespace std::chrono_literals;
using vessiq::testing::read_text;

// Delivers every chunk: the sentinel's bytes into the sentinel, a file's bytes ('d') into the file, and the
// progress as the real transport keeps it.
rt::Task<Result<void>> deliver(const PeerTransfer& transfer, const DownloadChunk& chunk) {
  // The guard stays alive until the coroutine ends, so the chunk counts as in flight while its
  // bytes are being written.
  auto guard =
      register_in_flight(transfer.progress, transfer.peer, chunk.relative_path, chunk.offset, chunk.length);
  record_chunk_bytes(guard, chunk.length);
  // The sentinel's bytes go to memory, not to disk; version.ini appears only when the sentinel is
  // committed. '7' and 'd' let a test tell from the content which way the bytes came.
  if (transfer.sentinel && chunk.relative_path == transfer.sentinel->relative_path())
    co_return co_await transfer.sentinel->write_chunk(chunk.offset, std::string(chunk.length, '7'));
  // Capturing by reference works because this coroutine is suspended until the blocking write is
  // done, which keeps `transfer` and `chunk` alive.
  co_return co_await rt::spawn_blocking([&]() -> Result<void> {
    VESSIQ_TRY_ASSIGN(auto out, platform::File::open_write(transfer.game_dir / chunk.relative_path));
    const std::string bytes(chunk.length, 'd');
    return out.write_at(chunk.offset, std::as_bytes(std::span(bytes.data(), bytes.size())));
  });
}

// The sizes add up to 8 + 3000 + 10 = 3018 bytes, the total that EventOrder expects. The folder
// and the empty file add nothing but must still be created.
std::vector<db::GameFileDescription> game_files() {
  return {file("G", "G/version.ini", 8), file("G", "G/data", 0, true), file("G", "G/data/a.ovk", 3000),
          file("G", "G/empty.txt", 0), file("G", "G/b.ovk", 10)};
}

class OrchestratorTest : public DownloadTest {
 protected:
  OrchestratorTest() { fake_.behaviour = deliver; }

  DownloadSources sources(std::vector<SocketAddr> peers = {kPeerA}) {
    return DownloadSources{.peers = std::move(peers)};
  }
  // The 1 ms interval makes progress events frequent enough to fall between chunk events in a
  // short test.
  DownloadOptions options() { return DownloadOptions{.fetch = fake_.fetch(), .progress_interval = 1ms}; }
  Result<void> download(std::vector<db::GameFileDescription> files, DownloadSources sources,
                        DownloadOptions options) {
    return run(orchestrate_download("G", std::move(files), game_dir(), std::move(sources), events(), cancel_,
                                    std::move(options)));
  }
  Result<void> download() { return download(game_files(), sources(), options()); }

  /// An installed copy beside an earlier download.
  void install_earlier_copy() {
    dir_.write("games/G/local/game.exe", "installed");
    dir_.write("games/G/local/.vessiq_owned", "");
    dir_.write("games/G/version.ini", "19990101");
    dir_.write("games/G/old.ovk", "old archive");
  }
  /// Every entry below the game directory, as relative paths.
  std::set<std::string> tree() const {
    std::set<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(game_dir()))
      out.insert(entry.path().lexically_relative(game_dir()).generic_string());
    return out;
  }

  FakeFetch fake_;
};

TEST_F(OrchestratorTest, SuccessfulDownloadCommitsVersionIniLast) {
  install_earlier_copy();
  const auto root = game_dir() / "G";
  // `this->` is needed because the new local variable already hides the method inside its own
  // initialiser.
  auto options = this->options();
  bool marked = false;
  // The marker file exists only while the download runs, so it has to be observed from inside, at
  // the checkpoint after allocation.
  options.checkpoint = [&](std::string_view name) {
    if (name == "allocated")
      marked = fs::is_regular_file(root / ".version.ini.downloading");
  };
  ASSERT_TRUE(download(game_files(), sources(), std::move(options)));
  EXPECT_TRUE(marked);
  EXPECT_FALSE(fs::exists(root / ".version.ini.downloading"));
  // Eight '7's are the sentinel's bytes, so this is the new version.ini and not the earlier
  // "19990101".
  EXPECT_EQ(read_text(root / "version.ini"), "77777777");
  EXPECT_EQ(read_text(root / "data/a.ovk"), std::string(3000, 'd'));
  EXPECT_EQ(fs::file_size(root / "empty.txt"), 0u);
  EXPECT_FALSE(fs::exists(root / ".version.ini.discarded"));
  EXPECT_FALSE(fs::exists(root / ".version.ini.tmp"));
  // The installed copy lives in the same game folder and has to survive a download beside it.
  EXPECT_EQ(read_text(root / "local/game.exe"), "installed");
}

TEST_F(OrchestratorTest, EarlyEndingsTouchNothing) {
  install_earlier_copy();
  const auto before = tree();
  struct Case {
    std::vector<db::GameFileDescription> files;
    std::vector<SocketAddr> peers;
    bool cancelled;
    std::string error;
  };
  // The first case is both cancelled and without peers, and the missing peers are what gets
  // reported. The last asks for 1 << 20 = 1048576 bytes, above the 65536 that a sentinel may have.
  const std::vector<Case> cases{
      {game_files(), {}, true, "no peers available for game G"},
      {game_files(), {kPeerA}, true, "download cancelled for game G"},
      {{file("G", "G/a", 1)},
       {kPeerA},
       false,
       "expected exactly one root-level version.ini sentinel for G, found 0"},
      {{file("G", "G/version.ini", 8, true)}, {kPeerA}, false, "version.ini sentinel cannot be a directory"},
      {{file("G", "G/version.ini", 1 << 20)},
       {kPeerA},
       false,
       "version.ini sentinel of 1048576 bytes exceeds the limit of 65536 bytes"},
  };
  for (const auto& c : cases) {
    // Each case has its own token, since a cancelled one would end the cases after it too.
    rt::CancellationToken token;
    if (c.cancelled)
      token.cancel();
    auto result = run(orchestrate_download("G", c.files, game_dir(), DownloadSources{.peers = c.peers},
                                           events(), token, options()));
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error().chain(), c.error);
    EXPECT_EQ(tree(), before) << c.error;
  }
  // Checked once after all cases: none of them may have reached the transport or announced a
  // download.
  EXPECT_TRUE(fake_.calls().empty());
  EXPECT_TRUE(take_events().empty());
}

// Each path that leaves the game's own folder or names its reserved entries is refused before anything on
// disk changes, the installed copy and the player data that a discard keeps included.
TEST_F(OrchestratorTest, HostileFileListsAreRefusedBeforeAnyFileIsCreated) {
  dir_.write("games/G/local/game.exe", "installed");
  dir_.write("games/G/.sync/save", "player data");
  const auto before = tree();
  // Besides plain reserved names, the list has variants that a simple comparison would miss: other
  // case, backslashes, a trailing dot, "..", and an absolute path.
  const std::vector<std::vector<db::GameFileDescription>> lists{
      {file("G", "H/x", 1)},
      {file("G", "G/local/x", 1)},
      {file("G", "G/LOCAL/x", 1)},
      {file("G", "G\\local\\x", 1)},
      {file("G", "G/../H/x", 1)},
      {file("G", "/tmp/x", 1)},
      {file("G", "G/.local.installing/x", 1)},
      {file("G", "G/.version.ini.tmp", 1)},
      {file("G", "G/local", 0, true)},
      {file("G", "G/.sync/x", 1)},
      {file("G", "G\\.Sync.\\x", 1)},
      {file("G", "G/.vessiq.json", 1)},
  };
  for (const auto& extra : lists) {
    // The bad entry comes after a complete valid list. The sentinel checks therefore pass, and an
    // implementation that checked and created entry by entry would already have left files behind.
    auto files = game_files();
    files.insert(files.end(), extra.begin(), extra.end());
    auto result = download(files, sources(), options());
    ASSERT_FALSE(result) << extra.front().relative_path;
    EXPECT_TRUE(result.error().message().starts_with("refusing to download ")) << result.error().chain();
    EXPECT_EQ(tree(), before) << extra.front().relative_path;
  }
  // The sentinel of another game.
  auto result = download({file("H", "H/version.ini", 8)}, sources(), options());
  // The count of root-level sentinels is satisfied here, as H/version.ini is exactly one, so a
  // separate check has to tie it to the game being downloaded.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(),
            "refusing to download H/version.ini for game G: it is not the game's own version.ini");
  EXPECT_EQ(tree(), before);
  EXPECT_TRUE(fake_.calls().empty());
}

// A peer's path in a refusal is shown escaped: it cannot end the log line or steer a terminal.
TEST_F(OrchestratorTest, ARefusalShowsThePeersPathEscaped) {
  auto files = game_files();
  files.push_back(file("G", "G/local/\x1b]0;owned\x07\nx", 1));
  auto result = download(files, sources(), options());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(),
            "refusing to download G/local/\\u{1b}]0;owned\\u{7}\\nx for game G: \"local\" is reserved");
}

// Every failure after the game's folder was prepared discards what the download brought, as a cancellation
// does; the installed copy stays.
TEST_F(OrchestratorTest, FailureEndingsTable) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::function<Result<void>()> act;
    std::string error;                       // a part of the error's chain
    std::set<std::string> expected_entries;  // below games/G, besides the installed copy
  };
  // Adds one file of the given size to the normal list. 2^63 is one more than a signed 64-bit file
  // offset can hold. With 2^64 - 1 the sum of all sizes no longer fits in 64 bits either, yet the
  // error must still name the file and its true size.
  const auto with_size = [&](std::uint64_t size) {
    auto files = game_files();
    files.push_back(file("G", "G/huge.bin", size));
    return download(files, sources(), options());
  };
  const std::vector<Case> cases{
      {"preparation",
       [&] { dir_.write("games/G", "a file where the folder goes"); },
       [&] { return download(); },
       "Not a directory",
       {}},
      {"pre-allocation",
       [&] { dir_.write("games/G/data", "a file where a folder goes"); },
       [&] { return download(); },
       "Not a directory",
       {}},
      {"pre-allocation of 2^63 bytes",
       [] {},
       [&] { return with_size(std::uint64_t{1} << 63); },
       "failed to pre-allocate file G/huge.bin (size: 9223372036854775808): ",
       {}},
      {"pre-allocation of 2^64 - 1 bytes",
       [] {},
       [&] { return with_size(UINT64_MAX); },
       "failed to pre-allocate file G/huge.bin (size: 18446744073709551615): ",
       {}},
      {"chunk download",
       [&] {
         // Every attempt fails, so the download ends only when the retries are used up.
         fake_.behaviour = [](const PeerTransfer&, const DownloadChunk&) -> rt::Task<Result<void>> {
           co_return fail("boom");
         };
       },
       [&] { return download(); },
       "Retry budget exhausted for chunk: ",
       {}},
      {"commit",
       [&] {
         // Takes the place of the version.ini that the earlier copy brought. Preparation leaves a
         // directory of that name alone, so the trouble surfaces only at the commit, after the
         // whole transfer.
         fs::remove(game_dir() / "G/version.ini");
         fs::create_directories(game_dir() / "G/version.ini");
       },
       [&] { return download(); },
       "Is a directory",
       {}},
      {"channel closed", [&] { close_events(); }, [&] { return download(); }, "channel closed", {}},
  };
  // The order of the cases matters: "channel closed" comes last because nothing in this loop opens
  // the event channel again.
  for (const auto& c : cases) {
    fs::remove_all(game_dir());
    fs::create_directories(game_dir());
    // In the preparation case "games/G" is itself a file, so no earlier copy can be placed below
    // it.
    if (c.name != "preparation")
      install_earlier_copy();
    // Undoes the failing transport that the chunk case sets. It must come before `arrange`, which
    // may replace it again.
    fake_.behaviour = deliver;
    c.arrange();
    auto result = c.act();
    ASSERT_FALSE(result) << c.name;
    EXPECT_NE(result.error().chain().find(c.error), std::string::npos)
        << c.name << ": " << result.error().chain();
    // Here the game folder never existed, so there is no installed copy to look for.
    if (c.name == "preparation")
      continue;
    auto entries = tree();
    // Drops "G" itself and the installed copy. What remains must be empty, so the earlier
    // version.ini and old.ovk are gone too, and so is any obstacle that `arrange` placed in the
    // folder.
    std::erase_if(entries,
                  [](const std::string& e) { return !e.starts_with("G/") || e.starts_with("G/local"); });
    EXPECT_EQ(entries, c.expected_entries) << c.name;
    EXPECT_EQ(read_text(game_dir() / "G/local/game.exe"), "installed") << c.name;
  }
}

TEST_F(OrchestratorTest, CancellationAtEachCheckpointLeavesOnlyTheInstalledCopy) {
  // The loop variable is a std::string so that the comparisons below look at characters, not at
  // pointers. "during transfer" is no checkpoint: the transport cancels for it. At "transferred"
  // all bytes have arrived, yet the download must still not be committed.
  for (const std::string point : {"prepared", "allocated", "during transfer", "transferred"}) {
    for (const bool installed : {false, true}) {
      fs::remove_all(game_dir());
      fs::create_directories(game_dir());
      if (installed)
        install_earlier_copy();
      rt::CancellationToken token;
      auto options = this->options();
      options.checkpoint = [&](std::string_view name) {
        if (name == point)
          token.cancel();
      };
      fake_.behaviour = [&](const PeerTransfer& transfer,
                            const DownloadChunk& chunk) -> rt::Task<Result<void>> {
        if (point == "during transfer")
          token.cancel();
        // The chunk is still delivered after the cancellation, so bytes that arrive late must be
        // discarded as well.
        co_return co_await deliver(transfer, chunk);
      };
      auto result = run(orchestrate_download("G", game_files(), game_dir(), sources(), events(), token,
                                             std::move(options)));
      ASSERT_FALSE(result) << point;
      EXPECT_EQ(result.error().chain(), "download cancelled for game G") << point;
      // In a fresh directory even the folder "G" must go. With an installed copy only "local" and
      // its contents stay; the earlier version.ini and old.ovk do not come back.
      const std::set<std::string> expected =
          installed ? std::set<std::string>{"G", "G/local", "G/local/game.exe", "G/local/.vessiq_owned"}
                    : std::set<std::string>{};
      EXPECT_EQ(tree(), expected) << point << (installed ? " (installed)" : " (fresh)");
    }
  }
}

// Begin comes once every file has its length; progress starts at zero, interleaves with the chunk events and
// has the last word.
TEST_F(OrchestratorTest, EventOrder) {
  // Two tokens serve as gates, and cancelling one opens it. The first holds back all chunks until
  // the test has looked at the disk after Begin; the second holds back peer B until progress has
  // followed a chunk of peer A.
  rt::CancellationToken begin_seen, progress_between;
  fake_.behaviour = [&](const PeerTransfer& transfer, const DownloadChunk& chunk) -> rt::Task<Result<void>> {
    co_await begin_seen.cancelled();
    if (transfer.peer == kPeerB)
      co_await progress_between.cancelled();
    co_return co_await deliver(transfer, chunk);
  };
  auto done = rt::unbounded_channel<Result<void>>();
  // A coroutine lambda without captures that takes everything by value: its frame owns the
  // arguments, so it can outlive the statement that spawns it.
  auto body = [](fs::path game_dir, DownloadSources sources, EventSender events, rt::CancellationToken cancel,
                 DownloadOptions options, rt::Sender<Result<void>> done) -> rt::Task<void> {
    std::string id = "G";
    auto result =
        co_await orchestrate_download(std::move(id), game_files(), std::move(game_dir), std::move(sources),
                                      std::move(events), std::move(cancel), std::move(options));
    (void)done.send(std::move(result));
  };
  // Spawned rather than run, because the test thread must stay free to read events and open the
  // gates while the download waits.
  rt::spawn(runtime_.executor(),
            body(game_dir(), sources({kPeerA, kPeerB}), events(), cancel_, options(), done.first));

  std::vector<PeerEvent> seen;
  // Collects events until the condition holds, for at most 4000 rounds of 2 ms, about 8 seconds. A
  // download that hangs at a gate thus fails the test and does not block it forever.
  const auto wait_for = [&](auto&& pred) {
    for (int i = 0; i < 4000 && !pred(); ++i) {
      for (auto& event : take_events())
        seen.push_back(std::move(event));
      std::this_thread::sleep_for(2ms);
    }
    return pred();
  };
  ASSERT_TRUE(wait_for([&] { return !seen.empty(); }));
  ASSERT_EQ(std::string(seen.front().name()), "DownloadGameFilesBegin");
  EXPECT_EQ(fs::file_size(game_dir() / "G/data/a.ovk"), 3000u);  // pre-allocated before Begin
  EXPECT_FALSE(fs::exists(game_dir() / "G/version.ini"));
  begin_seen.cancel();
  // A chunk event of A, then a progress event after it, before B may deliver.
  ASSERT_TRUE(wait_for([&] {
    // With B still held back, a chunk event seen here can only be A's.
    const auto n = names(seen);
    const auto chunk = std::ranges::find(n, "DownloadGameFileChunkFinished");
    return chunk != n.end() && std::find(chunk, n.end(), "DownloadGameFilesProgress") != n.end();
  }));
  progress_between.cancel();
  ASSERT_TRUE(run(done.second.recv()).value());
  // The last events may arrive after the previous poll, so the channel is drained once more when
  // the result is in.
  for (auto& event : take_events())
    seen.push_back(std::move(event));

  const auto n = names(seen);
  ASSERT_GE(n.size(), 4u);
  EXPECT_EQ(n[0], "DownloadGameFilesBegin");
  EXPECT_EQ(n[1], "DownloadGameFilesProgress");
  const auto* start = seen[1].get_if<events::DownloadGameFilesProgress>();
  EXPECT_EQ(start->downloaded_bytes, 0u);
  EXPECT_EQ(start->bytes_per_second, 0u);
  // The list has four entries that are not folders, and four chunk events are expected.
  EXPECT_EQ(std::ranges::count(n, "DownloadGameFileChunkFinished"), 4);
  EXPECT_EQ(std::ranges::count(n, "DownloadGameFilesBegin"), 1);
  EXPECT_EQ(n.back(), "DownloadGameFilesProgress");
  const auto* last = seen.back().get_if<events::DownloadGameFilesProgress>();
  EXPECT_EQ(last->downloaded_bytes, 3018u);
  EXPECT_EQ(last->total_bytes, 3018u);
  // The last progress event must come after the final chunk has left the in-flight count.
  EXPECT_EQ(last->active_peer_count, 0u);
  // Progress between the chunk events of A and B.
  const auto first_chunk = std::ranges::find(n, "DownloadGameFileChunkFinished");
  // base() points one past the element that the reverse search found, hence the - 1: for a match
  // at index 5 it gives 6, and the result is 5.
  const auto last_chunk = std::find(n.rbegin(), n.rend(), "DownloadGameFileChunkFinished").base() - 1;
  EXPECT_NE(std::find(first_chunk, last_chunk, "DownloadGameFilesProgress"), last_chunk);
}

}  // namespace
}  // namespace vessiq::peer::download::testing
