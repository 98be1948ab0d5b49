// The download command: which list and sizes the download gets, which peers, the refusals, and a download
// started after shutdown.

#include "handlers_support.hpp"
#include "log/capture.hpp"

namespace vessiq::peer::testing {
namespace {

// Runs the download command against a fake download function that records its calls. A test fills
// the peer table, gives the command, waits with settle() and then looks at the recorded call, the
// events and the log.
class DownloadTest : public HandlersTest {
 public:
  // An empty list asks for everything the peers' validated lists contain. The handler returns
  // while the download may still run as a task, so callers settle before they check.
  void command(std::vector<db::GameFileDescription> files) {
    commands::DownloadGameFiles download{"g", std::move(files), "Ann", "english"};
    run(handlers::handle_download_game_files(ctx_, tx_, fake_.function(), std::move(download)));
  }
  // Returns a copy made under the lock, since the fake is called from runtime threads. With no
  // call recorded, the expectation fails and an empty Call is returned, because front() on an
  // empty vector is undefined.
  FakeDownload::Call only_call() {
    std::lock_guard lock(fake_.mutex);
    EXPECT_EQ(fake_.calls.size(), 1u);
    return fake_.calls.empty() ? FakeDownload::Call{} : fake_.calls.front();
  }
  // Paths are compared exactly, separators included, so a lookup also checks the spelling.
  // UINT64_MAX marks a missing path, because 0 is a valid size.
  static std::uint64_t size_of(const std::vector<db::GameFileDescription>& files, const std::string& path) {
    for (const auto& f : files)
      if (f.relative_path == path)
        return f.size;
    return UINT64_MAX;
  }
};

// a.bin must stay at index 1: the tests change the size there to make a peer disagree.
const std::vector<db::GameFileDescription> kReported = {file("g", "g/version.ini", 8),
                                                        file("g", "g/a.bin", 100)};

TEST_F(DownloadTest, TheRequestedListIsDownloadedWithTheSizesTheMajoritySettled) {
  // Only the arguments handed to the download matter here, so it need not succeed.
  fake_.mode = FakeDownload::Mode::Fail;
  auto reported = kReported;
  reported.push_back(file("g", "g/c.ovk", 300));
  // Two peers report 100 bytes for a.bin and one reports 90, so 100 wins by two to one.
  auto minority = reported;
  minority[1].size = 90;
  add_peer("p1", addr("127.0.0.1:9001"), "g", "20240101", reported);
  add_peer("p2", addr("127.0.0.1:9002"), "g", "20240101", reported);
  add_peer("p3", addr("127.0.0.1:9003"), "g", "20240101", minority);
  // The request calls the settled file c.ovk a folder, as one lying peer's list may: it is still the file.
  command({file("g", "g\\version.ini", 8), file("g", "g\\a.bin", 5), file("g", "g\\sub", 77, true),
           file("g", "g\\c.ovk", 0, true)});
  ASSERT_TRUE(settle());
  const auto call = only_call();
  // The request decides which entries are downloaded and how their paths are spelled, and the
  // peers' majority decides the sizes. a.bin was requested with 5 bytes and gets 100, though the
  // peers spell it with a slash. The folder g\sub, which no peer reported, keeps its 77.
  ASSERT_EQ(call.files.size(), 4u);
  EXPECT_EQ(size_of(call.files, "g\\a.bin"), 100u);
  EXPECT_EQ(size_of(call.files, "g\\sub"), 77u);
  EXPECT_TRUE(call.files[2].is_dir);
  EXPECT_EQ(size_of(call.files, "g\\c.ovk"), 300u);
  EXPECT_FALSE(call.files[3].is_dir);
  // The outvoted p3 is still among the peers, but file_peers names only the two that agree on
  // a.bin. Its keys use forward slashes, unlike the requested paths.
  EXPECT_EQ(call.peers, (std::vector<proto::SocketAddr>{addr("127.0.0.1:9001"), addr("127.0.0.1:9002"),
                                                        addr("127.0.0.1:9003")}));
  EXPECT_EQ(call.file_peers.at("g/a.bin").size(), 2u);
}

TEST_F(DownloadTest, AnEmptyRequestDownloadsTheValidatedList) {
  fake_.mode = FakeDownload::Mode::Fail;
  add_peer("p1", addr("127.0.0.1:9001"), "g", "20240101", kReported);
  command({});
  ASSERT_TRUE(settle());
  EXPECT_EQ(size_of(only_call().files, "g/a.bin"), 100u);
}

TEST_F(DownloadTest, RefusalsSendTheFailureAndTouchNothing) {
  log::ScopedCapture logs;
  // No peer is known yet, so an empty request has no validated list to fall back on.
  command({});
  ASSERT_TRUE(settle());
  EXPECT_TRUE(
      logs->contains(log::Level::Error, "vessiq_peer::handlers",
                     "No validated file descriptions available to download game g; request metadata first"));
  // A request with its own list gets past the first check and is refused by the next one, for want
  // of a trusted peer.
  command({file("g", "g/a.bin", 1)});
  ASSERT_TRUE(settle());
  EXPECT_TRUE(logs->contains(log::Level::Error, "vessiq_peer::handlers",
                             "No trusted peers available after majority validation for game g"));
  // One peer says 100 and the other 90: a tie has no majority, so the size stays ambiguous.
  auto other = kReported;
  other[1].size = 90;
  add_peer("p1", addr("127.0.0.1:9001"), "g", "20240101", kReported);
  add_peer("p2", addr("127.0.0.1:9002"), "g", "20240101", other);
  command({});
  ASSERT_TRUE(settle());
  EXPECT_TRUE(
      logs->contains_text("File size majority validation failed for g: File size ambiguity for 'g/a.bin'"));
  // One failure event for each command and no ActiveOperationsChanged: a refusal comes before the
  // operation is registered.
  EXPECT_EQ(take_events(),
            (std::vector<std::string>{"DownloadGameFilesFailed(g)", "DownloadGameFilesFailed(g)",
                                      "DownloadGameFilesFailed(g)"}));
  EXPECT_TRUE(fake_.calls.empty());
  EXPECT_FALSE(fs::exists(root()));
}

TEST_F(DownloadTest, ASecondRequestWhileDownloadingIsIgnoredWithoutAnEvent) {
  log::ScopedCapture logs;
  // The first download stays active until it is cancelled, so the second request is sure to meet
  // it.
  fake_.mode = FakeDownload::Mode::WaitForCancel;
  add_peer("p1", addr("127.0.0.1:9001"), "g", "20240101", kReported);
  command({});
  // Waits until the first download has really begun. The event stays queued, and take_events()
  // below still returns it.
  wait_for("DownloadGameFilesBegin");
  command({});
  ASSERT_TRUE(settle(1));  // the first download's task only
  EXPECT_TRUE(logs->contains(log::Level::Warn, "vessiq_peer::handlers",
                             "Operation for g already in progress; ignoring new download request"));
  run(handlers::handle_cancel_download(ctx_, "g"));
  ASSERT_TRUE(settle());
  // The ignored request adds no event, and the cancelled download ends with an empty operation
  // list rather than a failure event.
  EXPECT_EQ(take_events(),
            (std::vector<std::string>{"ActiveOperationsChanged(g:Downloading)", "DownloadGameFilesBegin(g)",
                                      "ActiveOperationsChanged()"}));
  EXPECT_TRUE(logs->contains(log::Level::Info, "vessiq_peer::handlers",
                             "Download cancelled for g: download cancelled for game g"));
}

TEST_F(DownloadTest, ADownloadStartedAfterShutdownEndsAsCancelled) {
  add_peer("p1", addr("127.0.0.1:9001"), "g", "20240101", kReported);
  ctx_.shutdown.cancel();
  command({});
  ASSERT_TRUE(settle());
  // The operation is still registered and removed again, so listeners see it end, but neither a
  // begin nor a failure is sent.
  EXPECT_EQ(take_events(), (std::vector<std::string>{"ActiveOperationsChanged(g:Downloading)",
                                                     "ActiveOperationsChanged()"}));
}

}  // namespace
}  // namespace vessiq::peer::testing
