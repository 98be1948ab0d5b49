/*
 * Compares two SipHash variants, `SipHasher24` and `SipHasher13`, with fixed expected values. Most
 * checks go through `hash`, which feeds a message of counting bytes to a hasher with a shared key.
 * The last test needs no table: it feeds one message in different pieces and expects the result of
 * a single write.
 */
#include "peer/library/siphash.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vessiq::peer::library {
namespace {

// The reference key 00 01 … 0f as two little-endian words, and the message 00 01 … (n − 1).
constexpr std::uint64_t kK0 = 0x0706050403020100ULL;
constexpr std::uint64_t kK1 = 0x0f0e0d0c0b0a0908ULL;

// The first byte is zero, so the length must travel with the data; a C string would end at once.
std::string message(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i)
    out += static_cast<char>(i);
  return out;
}

template <class Hasher>
std::uint64_t hash(std::string_view bytes) {
  Hasher h(kK0, kK1);
  h.write(bytes);
  return h.finish();
}

TEST(SipHash, TwoFourMatchesThePapersVectors) {
  struct Case {
    std::size_t length;
    std::uint64_t expected;
  };
  // SipHash consumes words of eight bytes, so the lengths sit at word boundaries: 7 leaves a
  // partial word, 8 leaves none.
  const Case cases[] = {
      {0, 0x726fdb47dd0e0e31ULL},  {1, 0x74f839c593dc67fdULL},  {7, 0xab0200f58b01d137ULL},
      {8, 0x93f5f5799a932462ULL},  {15, 0xa129ca6149be45e5ULL}, {16, 0x3f2acc7f57c29bdbULL},
      {31, 0x32d892fad841c342ULL}, {32, 0x7127512f72f27cceULL}, {63, 0x958a324ceb064572ULL}};
  for (const auto& c : cases)
    EXPECT_EQ(hash<SipHasher24>(message(c.length)), c.expected) << c.length;
}

TEST(SipHash, OneThreeMatchesTheReferenceVectors) {
  // The reference implementation built with one compression and three finalisation rounds (the vectors of
  // Rust's own SipHash-1-3 tests).
  const std::uint64_t expected[] = {
      0xabac0158050fc4dcULL, 0xc9f49bf37d57ca93ULL, 0x82cb9b024dc7d44dULL, 0x8bf80ab8e7ddf7fbULL,
      0xcf75576088d38328ULL, 0xdef9d52f49533b67ULL, 0xc50d2b50c59f22a7ULL, 0xd3927d989bb11140ULL,
      0x369095118d299a8eULL, 0x25a48eb36c063de4ULL, 0x79de85ee92ff097fULL, 0x70c118c1f94dc352ULL,
      0x78a384b157b4d9a2ULL, 0x306f760c1229ffa7ULL, 0x605aa111c0f95d34ULL, 0xd320d86d2a519956ULL,
      0xcc4fdd1a7d908b66ULL, 0x9cf2689063dbd80cULL, 0x8ffc389cb473e63eULL, 0xf21f9de58d297d1cULL,
      0xc0dc2f46a6cce040ULL, 0xb992abfe2b45f844ULL, 0x7ffe7b9ba320872eULL, 0x525a0e7fdae6c123ULL,
      0xf464aeb267349c8cULL, 0x45cd5928705b0979ULL, 0x3a3e35e3ca9913a5ULL, 0xa91dc74e4ade3b35ULL,
      0xfb0bed02ef6cd00dULL, 0x88d93cb44ab1e1f4ULL, 0x540f11d643c5e663ULL, 0x2370dd1f8c21d1bcULL,
      0x81157b6c16a7b60dULL};
  // The index is the message length. Lengths 0 to 32 cover each possible remainder of 0 to 7 bytes
  // at least four times.
  for (std::size_t n = 0; n < std::size(expected); ++n)
    EXPECT_EQ(hash<SipHasher13>(message(n)), expected[n]) << n;
  EXPECT_EQ(hash<SipHasher13>(message(63)), 0x9d199062b7bbb3a8ULL);
}

TEST(SipHash, ZeroKeysOfTheEmptyMessage) {
  EXPECT_EQ(SipHasher13().finish(), 15130871412783076140ULL);
}

TEST(SipHash, SplitWritesGiveTheSameHash) {
  const std::string data = message(63);
  const std::uint64_t whole = hash<SipHasher13>(data);
  // Both ends are included: cut 0 begins with an empty write, and cut 63 leaves no single bytes.
  for (std::size_t cut = 0; cut <= data.size(); ++cut) {
    SipHasher13 h(kK0, kK1);
    h.write(std::string_view(data).substr(0, cut));
    // Single bytes must continue a word the first write left unfinished: with a cut at 5, the next
    // three complete it.
    for (std::size_t i = cut; i < data.size(); ++i)
      h.write_u8(static_cast<std::uint8_t>(data[i]));
    EXPECT_EQ(h.finish(), whole) << cut;
  }
}

}  // namespace
}  // namespace vessiq::peer::library
