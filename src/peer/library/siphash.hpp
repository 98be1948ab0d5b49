#pragma once
#include "peer/internal.hpp"

// SipHash with C compression and D finalisation rounds, fed incrementally. The library uses SipHash-1-3 with
// both keys zero for the manifest hash and the library digest; the result equals
// the standard SipHash of the concatenation of everything written, however the writes are split.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vessiq::peer::library {

template <int C, int D>
class SipHasher {
 public:
  explicit SipHasher(std::uint64_t k0 = 0, std::uint64_t k1 = 0)
      : v0_(k0 ^ 0x736f6d6570736575ULL),
        v1_(k1 ^ 0x646f72616e646f6dULL),
        v2_(k0 ^ 0x6c7967656e657261ULL),
        v3_(k1 ^ 0x7465646279746573ULL) {}

  void write(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    length_ += n;
    // Fill the pending word first.
    while (ntail_ != 0 && n != 0) {
      push_byte(*p++);
      --n;
    }
    while (n >= 8) {
      std::uint64_t m = 0;
      for (int i = 7; i >= 0; --i)
        m = (m << 8) | p[i];
      compress(m);
      p += 8;
      n -= 8;
    }
    while (n != 0) {
      push_byte(*p++);
      --n;
    }
  }
  void write_u8(std::uint8_t value) {
    ++length_;
    push_byte(value);
  }
  /// The value as 8 bytes, little-endian.
  void write_u64(std::uint64_t value) {
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i)
      bytes[i] = static_cast<unsigned char>(value >> (8 * i));
    write(std::string_view(reinterpret_cast<const char*>(bytes), 8));
  }

  /// The hash of everything written so far; the hasher stays usable.
  std::uint64_t finish() const {
    SipHasher copy = *this;
    const std::uint64_t b = copy.tail_ | (copy.length_ << 56);
    copy.compress(b);
    copy.v2_ ^= 0xff;
    for (int i = 0; i < D; ++i)
      copy.round();
    return copy.v0_ ^ copy.v1_ ^ copy.v2_ ^ copy.v3_;
  }

 private:
  static constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

  void round() {
    v0_ += v1_;
    v1_ = rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = rotl(v0_, 32);
    v2_ += v3_;
    v3_ = rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = rotl(v2_, 32);
  }
  void compress(std::uint64_t m) {
    v3_ ^= m;
    for (int i = 0; i < C; ++i)
      round();
    v0_ ^= m;
  }
  // Adds one byte to the pending word (length already counted); a full word is compressed.
  void push_byte(unsigned char byte) {
    tail_ |= static_cast<std::uint64_t>(byte) << (8 * ntail_);
    if (++ntail_ == 8) {
      compress(tail_);
      tail_ = 0;
      ntail_ = 0;
    }
  }

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;  // bytes not yet compressed, little-endian
  std::size_t ntail_ = 0;
  std::uint64_t length_ = 0;  // only its low byte enters the hash
};

using SipHasher13 = SipHasher<1, 3>;
using SipHasher24 = SipHasher<2, 4>;

}  // namespace vessiq::peer::library
