/*
 * Checks how the file sizes of a game are settled when peers report different ones. Each case
 * builds a peer table from a list of reports, calls majority_file_sizes and compares either the
 * error text or the settled sizes and the ordered list of trusted peers. A peer has one vote per
 * path, the size with the most votes wins, and a tie for one file fails the whole call. A last
 * test does the same over thousands of files with mixed separators and repeats.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "peer/peer_db.hpp"
#include "support/record_builders.hpp"

namespace vessiq::peer {
namespace {

using testing::addr;

// One peer's address and the files it lists for game g.
struct Report {
  const char* address;
  std::vector<db::GameFileDescription> files;
};

PeerDb table_with(const std::vector<Report>& reports) {
  PeerDb db;
  int n = 0;
  for (const auto& r : reports) {
    // Ids follow the order of the reports (p0, p1 and so on), not the addresses, so a case can
    // list its peers out of address order and still expect a result sorted by address.
    const auto id = "p" + std::to_string(n++);
    db.upsert_peer(id, addr(r.address));
    // The same summary for each peer, so that the peers of a case differ in their files alone.
    db.find(id)->games["g"] = testing::summary("g", db::Availability::Ready, "20240101");
    db.find(id)->game_files["g"] = r.files;
  }
  return db;
}

db::GameFileDescription f(const char* path, std::uint64_t size) {
  return testing::file("g", path, size);
}

TEST(Majority, SettlesSizesByPlurality) {
  // An empty `error` means the call must succeed; otherwise `sizes` and `trusted` are not looked
  // at. `trusted` is in the expected order.
  struct Case {
    const char* name;
    std::vector<Report> reports;
    std::string error;
    std::map<std::string, std::uint64_t> sizes;
    std::vector<const char*> trusted;
  };
  const Case cases[] = {
      {"one peer",
       {{"10.0.0.1:1", {f("g/a", 5), f("g/b", 6)}}},
       "",
       {{"g/a", 5}, {"g/b", 6}},
       {"10.0.0.1:1"}},
      {"two disagree",
       {{"10.0.0.1:1", {f("g/a", 5)}}, {"10.0.0.2:1", {f("g/a", 6)}}},
       "File size ambiguity for 'g/a': two peers report different sizes, cannot determine majority",
       {},
       {}},
      {"10 10 12; third trusted through another file",
       {{"10.0.0.1:1", {f("g/a", 10)}},
        {"10.0.0.2:1", {f("g/a", 10)}},
        {"10.0.0.3:1", {f("g/a", 12), f("g/b", 1)}}},
       "",
       {{"g/a", 10}, {"g/b", 1}},
       {"10.0.0.1:1", "10.0.0.2:1", "10.0.0.3:1"}},
      {"7 7 9 9",
       {{"10.0.0.1:1", {f("g/a", 7)}},
        {"10.0.0.2:1", {f("g/a", 7)}},
        {"10.0.0.3:1", {f("g/a", 9)}},
        {"10.0.0.4:1", {f("g/a", 9)}}},
       "File size ambiguity for 'g/a': no clear majority among 4 peers",
       {},
       {}},
      {"3 3 3 5 5",
       {{"10.0.0.5:1", {f("g/a", 5)}},
        {"10.0.0.1:1", {f("g/a", 3)}},
        {"10.0.0.4:1", {f("g/a", 5)}},
        {"10.0.0.2:1", {f("g/a", 3)}},
        {"10.0.0.3:1", {f("g/a", 3)}}},
       "",
       {{"g/a", 3}},
       {"10.0.0.1:1", "10.0.0.2:1", "10.0.0.3:1"}},
      {"both separators are one file",
       {{"10.0.0.1:1", {f("g\\d\\a", 4)}}, {"10.0.0.2:1", {f("g/d/a", 4)}}},
       "",
       {{"g/d/a", 4}},
       {"10.0.0.1:1", "10.0.0.2:1"}},
      {"only folders", {{"10.0.0.1:1", {testing::file("g", "g/d", 0, true)}}}, "", {}, {}},
      {"a peer's entries for one path are one vote",
       {{"10.0.0.1:1", {f("g/data/b.bin", 1000), f("g\\data\\b.bin", 1000), f("g/data/b.bin", 1000)}},
        {"10.0.0.2:1", {f("g/data/b.bin", 3145728)}},
        {"10.0.0.3:1", {f("g/data/b.bin", 3145728)}}},
       "",
       {{"g/data/b.bin", 3145728}},
       {"10.0.0.2:1", "10.0.0.3:1"}},
      {"repeated entries do not break a tie",
       {{"10.0.0.1:1", {f("g/a", 5), f("g/a", 5)}}, {"10.0.0.2:1", {f("g/a", 6)}}},
       "File size ambiguity for 'g/a': two peers report different sizes, cannot determine majority",
       {},
       {}},
      {"a peer that gives one path two sizes does not vote",
       {{"10.0.0.1:1", {f("g/a", 5), f("g\\a", 6), f("g/b", 1)}}, {"10.0.0.2:1", {f("g/a", 7), f("g/b", 1)}}},
       "",
       {{"g/a", 7}, {"g/b", 1}},
       {"10.0.0.2:1", "10.0.0.1:1"}},
      {"the peers left after one that gives two sizes tie",
       {{"10.0.0.1:1", {f("g/a", 5), f("g/a", 6)}},
        {"10.0.0.2:1", {f("g/a", 5)}},
        {"10.0.0.3:1", {f("g/a", 6)}}},
       "File size ambiguity for 'g/a': two peers report different sizes, cannot determine majority",
       {},
       {}},
      {"a tie counts peers, not entries",
       {{"10.0.0.1:1", {f("g/a", 5)}},
        {"10.0.0.2:1", {f("g/a", 5), f("g\\a", 5)}},
        {"10.0.0.3:1", {f("g/a", 6)}},
        {"10.0.0.4:1", {f("g/a", 6), f("g/a", 6), f("g/a", 6)}}},
       "File size ambiguity for 'g/a': no clear majority among 4 peers",
       {},
       {}},
      {"only a peer that gives two sizes lists the path",
       {{"10.0.0.1:1", {f("g/a", 5), f("g/a", 6)}}, {"10.0.0.2:1", {f("g/b", 1)}}},
       "File size ambiguity for 'g/a': every peer that lists it reports more than one size",
       {},
       {}},
      {"ties ordered by address",
       {{"[::1]:1", {f("g/c", 1)}}, {"10.0.0.10:4000", {f("g/b", 1)}}, {"10.0.0.2:5000", {f("g/a", 1)}}},
       "",
       {{"g/a", 1}, {"g/b", 1}, {"g/c", 1}},
       {"10.0.0.2:5000", "10.0.0.10:4000", "[::1]:1"}},
  };
  for (const auto& c : cases) {
    const auto result = majority_file_sizes(table_with(c.reports), "g");
    if (!c.error.empty()) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().chain(), c.error) << c.name;
      // A failed result holds no sizes to compare.
      continue;
    }
    ASSERT_TRUE(result) << c.name << ": " << result.error().chain();
    std::map<std::string, std::uint64_t> sizes;
    for (const auto& file : result->validated_files)
      sizes[file.relative_path] = file.size;
    EXPECT_EQ(sizes, c.sizes) << c.name;
    std::vector<proto::SocketAddr> trusted;
    for (const auto* a : c.trusted)
      trusted.push_back(addr(a));
    // Compared as a sequence, so a right set of peers in the wrong order fails too.
    EXPECT_EQ(result->trusted_peers, trusted) << c.name;
    // file_peers must have one entry for each settled file, under one spelling of its path.
    EXPECT_EQ(result->file_peers.size(), c.sizes.size()) << c.name;
  }
}

TEST(Majority, LongListsWithRepeatsAndSplitsSettleEveryFile) {
  constexpr int kFiles = 5000;
  std::vector<Report> reports = {{"10.0.0.1:1", {}}, {"10.0.0.2:1", {}}, {"10.0.0.3:1", {}}};
  for (int i = 0; i < kFiles; ++i) {
    const auto path = "g/d" + std::to_string(i % 100) + "/f" + std::to_string(i);
    auto backslashed = path;
    // The second peer writes the same paths with backslashes, so its votes join the first peer's
    // only if both spellings count as one file.
    std::ranges::replace(backslashed, '/', '\\');
    reports[0].files.push_back(f(path.c_str(), i));
    reports[1].files.push_back(f(backslashed.c_str(), i));
    // The third peer lists every file twice: once with a wrong size, and again for every tenth file.
    reports[2].files.push_back(f(path.c_str(), i + 1));
    // For i = 20 the third peer gives 21 and 20, two sizes for one path, so it has no vote. For i
    // = 21 it gives 22 twice, which is one vote against two for 21. Either way size i wins with
    // the first two peers.
    reports[2].files.push_back(f(backslashed.c_str(), i % 10 == 0 ? i : i + 1));
  }
  const auto result = majority_file_sizes(table_with(reports), "g");
  ASSERT_TRUE(result) << result.error().chain();
  ASSERT_EQ(result->validated_files.size(), static_cast<std::size_t>(kFiles));
  for (const auto& file : result->validated_files) {
    // The expected size is the number at the end of the path: g/d21/f121 gives 121. The search for
    // "/f" relies on the result using forward slashes.
    const auto i = std::stoull(file.relative_path.substr(file.relative_path.rfind("/f") + 2));
    ASSERT_EQ(file.size, i) << file.relative_path;
    auto agreeing = result->file_peers.at(file.relative_path);
    // Sorted because the order of peers within one file is not what this test checks.
    std::ranges::sort(agreeing);
    ASSERT_EQ(agreeing, (std::vector{addr("10.0.0.1:1"), addr("10.0.0.2:1")})) << file.relative_path;
  }
  // The third peer never votes for a winning size, so it is missing here although it lists every
  // file.
  EXPECT_EQ(result->trusted_peers, (std::vector{addr("10.0.0.1:1"), addr("10.0.0.2:1")}));
}

}  // namespace
}  // namespace vessiq::peer
