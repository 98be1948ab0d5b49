/*
 * Pins the library digest to fixed values for no games and for one game, then checks what feeds
 * it: summaries taken in order of their own id, and each of eight fields. The last test builds a
 * state by hand and checks that its snapshot carries the revision and lists the games sorted by
 * id.
 */
#include "peer/library/state.hpp"

#include <gtest/gtest.h>

#include "peer/library/game_root.hpp"

namespace vessiq::peer::library {
namespace {

proto::GameSummary abc() {
  proto::GameSummary s;
  s.id = "abc";
  s.name = "abc";
  s.availability = db::Availability::Ready;
  return s;
}

TEST(LibraryDigest, EmptyLibrary) {
  EXPECT_EQ(compute_library_digest({}), 15130871412783076140ULL);
  EXPECT_EQ(LocalLibraryState{}.digest, compute_library_digest({}));
}

TEST(LibraryDigest, ThePartsAbcExample) {
  EXPECT_EQ(compute_library_digest({{"abc", abc()}}), 8699180564312304405ULL);
}

TEST(LibraryDigest, OrderedBySummaryIdNotByKey) {
  auto a = abc();
  auto b = abc();
  // By key the two maps give abc, b and b, abc; the digests match because both are fed in id
  // order, abc before b.
  b.id = "b";
  // Keys that sort the other way round do not change the order of the feed.
  EXPECT_EQ(compute_library_digest({{"1", a}, {"2", b}}), compute_library_digest({{"2", a}, {"1", b}}));
}

TEST(LibraryDigest, EveryFieldEntersTheDigest) {
  const std::uint64_t base = compute_library_digest({{"abc", abc()}});
  // Each copy differs from abc() in one field, so a failing index names the field the digest
  // misses.
  std::vector<proto::GameSummary> variants(8, abc());
  variants[0].id = "abd";
  variants[1].name = "abd";
  variants[2].size = 1;
  variants[3].downloaded = true;
  variants[4].installed = true;
  variants[5].ovk_version = "";
  variants[6].manifest_hash = 1;
  variants[7].availability = db::Availability::LocalOnly;
  for (std::size_t i = 0; i < variants.size(); ++i)
    EXPECT_NE(compute_library_digest({{"abc", variants[i]}}), base) << i;
}

TEST(LibrarySnapshot, OrderedByIdBytes) {
  LocalLibraryState state;
  for (const char* id : {"b", "ab", "a"}) {
    auto s = abc();
    s.id = id;
    state.games[id] = s;
  }
  state.revision = 7;
  const auto snapshot = library_snapshot(state);
  EXPECT_EQ(snapshot.library_rev, 7u);
  ASSERT_EQ(snapshot.games.size(), 3u);
  EXPECT_EQ(snapshot.games[0].id, "a");
  EXPECT_EQ(snapshot.games[1].id, "ab");
  EXPECT_EQ(snapshot.games[2].id, "b");
}

}  // namespace
}  // namespace vessiq::peer::library
