/*
 * Checks how a peer gets its id: a fresh one is generated, or a stored one is read back from the
 * "peer_id" file in the state directory. Each file test works in its own temporary directory, so
 * no id carries over between cases.
 */
#include "peer/identity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <thread>

#include "platform/fs.hpp"
#include "support/temp_dir.hpp"

namespace vessiq::peer {
namespace {

using vessiq::testing::read_text;
using vessiq::testing::TempDir;

// Expects 32 lower-case hex digits without dashes; index 12 is where a UUID holds its version.
bool is_new_style_id(const std::string& id) {
  return id.size() == 32 && id[12] == '7' &&
         std::ranges::all_of(id, [](char c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); });
}

TEST(PeerId, NewIdsAreVersion7UniqueAndTimeOrdered) {
  std::vector<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    ids.push_back(new_peer_id());
    // Pauses after ids 0, 50, 100 and 150, so the ids span several milliseconds.
    if (i % 50 == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (const auto& id : ids)
    EXPECT_TRUE(is_new_style_id(id)) << id;
  EXPECT_EQ(std::set(ids.begin(), ids.end()).size(), ids.size());
  // The first 12 hex digits are the 48-bit millisecond timestamp. Ids made in the same millisecond
  // share it, hence LE.
  for (std::size_t i = 1; i < ids.size(); ++i)
    EXPECT_LE(ids[i - 1].substr(0, 12), ids[i].substr(0, 12));
}

TEST(PeerId, StoredIdIsTrimmedAndNotRewritten) {
  TempDir dir;
  const auto path = dir.write("peer_id", "0190a1b2c3d47e5f8a9b0c1d2e3f4a5b\r\n");
  struct stat before {};
  ::stat(path.c_str(), &before);
  EXPECT_EQ(load_or_create_peer_id(dir.path()).value(), "0190a1b2c3d47e5f8a9b0c1d2e3f4a5b");
  struct stat after {};
  ::stat(path.c_str(), &after);
  // Rewriting identical bytes would pass the text comparison below, so the modification time is
  // compared too.
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(read_text(path), "0190a1b2c3d47e5f8a9b0c1d2e3f4a5b\r\n");
}

TEST(PeerId, BlankMissingOrBrokenFileGetsANewIdWritten) {
  // Whitespace only, bytes that are not UTF-8, and no file at all; in the last case the nested
  // directory is missing as well.
  for (const char* content : std::initializer_list<const char*>{"  \n\t ", "\xff\xfe", nullptr}) {
    TempDir dir;
    const auto state = dir / "deep/state";
    if (content != nullptr) {
      dir.write("deep/state/peer_id", content);
    }
    const auto id = load_or_create_peer_id(state).value();
    EXPECT_TRUE(is_new_style_id(id));
    EXPECT_EQ(read_text(state / "peer_id"), id);
  }
  EXPECT_EQ(setup_done_path("/s", "g"), fs::path("/s/games/g/setup_done"));
}

}  // namespace
}  // namespace vessiq::peer
