/*
 * Runs the vessiq-fetch binary against live serving peers and compares its exit status, log and
 * downloaded files with a table. Each case gets a fresh temporary directory with one identity
 * shared by the fetch and its peers, and one folder per peer. Peers start one by one, because each
 * must report an address before that address can join the fetch's arguments.
 */
#include <gtest/gtest.h>

#include "download_test_support.hpp"
#include "programs_support.hpp"
#include "support/quic_test_support.hpp"

namespace vessiq::peer::download::testing {
namespace {

using vessiq::testing::read_text;

// vessiq-fetch settles and refuses as the launcher's download command does: the peers' lists are merged, the
// majority settles each file's size, and a failure reads as the launcher logs it.
TEST(Fetch, SettlesAndFailsAsTheLauncher) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::pair<std::string, std::string>>> peers;  // each peer's files of "G"
    std::string failure;  // empty: the download ends well with `expected`
    std::vector<std::pair<std::string, std::string>> expected;
  };
  const std::string ini = "20240101";
  // In the first case a.bin is 5 bytes at one peer and 7 at two, so 7 wins, and b.bin needs no
  // second peer. In the second case the vote is one against one and nobody wins.
  const std::vector<Case> cases = {
      {"a file one peer lists is fetched, a minority's size is outvoted",
       {{{"G/version.ini", ini}, {"G/a.bin", "short"}},
        {{"G/version.ini", ini}, {"G/a.bin", "longer!"}, {"G/b.bin", "only here"}},
        {{"G/version.ini", ini}, {"G/a.bin", "longer!"}}},
       "",
       {{"G/version.ini", ini}, {"G/a.bin", "longer!"}, {"G/b.bin", "only here"}}},
      {"a tie on a size ends the fetch",
       {{{"G/version.ini", ini}, {"G/a.bin", "short"}}, {{"G/version.ini", ini}, {"G/a.bin", "longer!"}}},
       "vessiq-fetch: File size majority validation failed for G: ",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vessiq::testing::TempDir dir;
    (void)quic::testing::make_identity(dir, "identity");
    // Declared after `dir`, so the peers are destroyed before the directory they serve from.
    std::vector<std::unique_ptr<ServingPeer>> peers;
    std::vector<std::string> args{
        VESSIQ_FETCH, "--identity", (dir / "identity").string(), "--game-dir", (dir / "down").string(), "G"};
    for (std::size_t i = 0; i < c.peers.size(); ++i) {
      const auto root = dir / ("peer" + std::to_string(i));
      for (const auto& [path, content] : c.peers[i])
        dir.write(root.filename().string() + "/games/" + path, content);
      peers.push_back(std::make_unique<ServingPeer>(root, dir / "identity"));
      ASSERT_FALSE(peers.back()->address().empty()) << peers.back()->log();
      args.push_back(peers.back()->address());
    }
    const int status = reap(start(args, dir / "fetch.log"));
    const auto log = read_text(dir / "fetch.log");
    if (!c.failure.empty()) {
      EXPECT_EQ(status, 1) << log;
      EXPECT_NE(log.find(c.failure), std::string::npos) << log;
      // version.ini marks a finished download, so a refused one must not leave it behind.
      EXPECT_FALSE(std::filesystem::exists(dir / "down/G/version.ini"));
      continue;
    }
    ASSERT_EQ(status, 0) << log;
    for (const auto& [path, content] : c.expected)
      EXPECT_EQ(read_text(dir / "down" / path), content) << path;
  }
}

}  // namespace
}  // namespace vessiq::peer::download::testing
