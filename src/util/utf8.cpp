/*
 * Decodes UTF-8 without any shared state. Checking, lossy conversion and trimming all walk the
 * text with `next_sequence`, whose length is at least one, so each loop moves forward even over
 * malformed bytes. `code_point` relies on that check having succeeded. `char_length` and
 * `decode_char` are a separate pair that works by position: the first gives the length that the
 * second expects.
 */
#include "util/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace vessiq::utf8 {

Sequence next_sequence(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  const unsigned char b = s[0];
  if (b < 0x80)
    return {1, true};
  // The length of the sequence and the allowed range of its second byte, which rules out overlong forms,
  // surrogates and values above U+10FFFF.
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    // Narrower limits for the second byte: E0 9F BF would spell U+07FF, which fits in two bytes.
    if (b == 0xE0)
      lo = 0xA0;
    // ED A0 80 would be the surrogate U+D800.
    if (b == 0xED)
      hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    // F0 8F BF BF would spell U+FFFF, which fits in three bytes.
    if (b == 0xF0)
      lo = 0x90;
    // F4 90 80 80 would be U+110000, one past the last code point.
    if (b == 0xF4)
      hi = 0x8F;
  }
  // The byte cannot start a sequence: a stray continuation byte, C0, C1 or F5 and above.
  if (len == 0)
    return {1, false};
  std::size_t good = 1;  // bytes of the longest valid prefix
  // Stops at the first byte that does not fit. E2 82 41 gives length 2 and invalid, so one
  // replacement covers E2 82 and 41 is read afresh as "A".
  if (n > 1 && s[1] >= lo && s[1] <= hi) {
    good = 2;
    while (good < len && good < n && (s[good] & 0xC0) == 0x80)
      ++good;
  }
  return {good, good == len};
}

char32_t code_point(std::string_view bytes) {
  const auto b = static_cast<unsigned char>(bytes[0]);
  const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  // Keeps the payload bits of the lead byte, then adds six bits per continuation byte: E2 82 AC
  // goes 0x2, 0x82, 0x20AC. No byte is checked here.
  char32_t c = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
  for (std::size_t k = 1; k < len; ++k)
    c = (c << 6) | (static_cast<unsigned char>(bytes[k]) & 0x3F);
  return c;
}

bool is_valid(std::string_view bytes) {
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  while (!bytes.empty()) {
    // Eight ASCII bytes at a time: most text checked here is plain ASCII.
    if (bytes.size() >= 8) {
      std::uint64_t v;
      // `memcpy` allows a load from any alignment. The mask is the same in every byte, so the
      // machine's byte order does not matter.
      std::memcpy(&v, bytes.data(), 8);
      if ((v & kHighs) == 0) {
        bytes.remove_prefix(8);
        continue;
      }
    }
    const Sequence seq = next_sequence(bytes);
    if (!seq.valid)
      return false;
    bytes.remove_prefix(seq.length);
  }
  return true;
}

void append_utf8_lossy(std::string& out, std::string_view bytes) {
  while (!bytes.empty()) {
    const Sequence seq = next_sequence(bytes);
    if (seq.valid) {
      out.append(bytes.substr(0, seq.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    bytes.remove_prefix(seq.length);
  }
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_utf8_lossy(out, bytes);
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// One forward pass notes the first and the last character that is not white space: " a b " gives
// start 1 and end 4, and the inner space stays.
std::string_view trim_white_space(std::string_view text) {
  std::size_t start = 0;
  std::size_t end = 0;  // one past the last code point that is not white space
  bool seen = false;
  for (std::size_t i = 0; i < text.size();) {
    const Sequence seq = next_sequence(text.substr(i));
    const std::size_t len = seq.length;
    if (!seq.valid || !is_white_space(code_point(text.substr(i)))) {
      if (!seen)
        start = i;
      seen = true;
      end = i + len;
    }
    i += len;
  }
  return seen ? text.substr(start, end - start) : std::string_view();
}

// `pos` must lie inside the text. A lead byte cut off from its tail gets only the bytes that are
// left.
std::size_t char_length(std::string_view text, std::size_t pos) {
  const auto c = static_cast<unsigned char>(text[pos]);
  std::size_t len = c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  std::size_t available = text.size() - pos;
  return len < available ? len : available;
}

char32_t decode_char(std::string_view text, std::size_t pos, std::size_t length) {
  const auto c = static_cast<unsigned char>(text[pos]);
  if (length == 1)
    return c < 0x80 ? c : U'\uFFFD';
  // The mask drops the length marker of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
  // for four.
  char32_t cp = c & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    const auto cc = static_cast<unsigned char>(text[pos + k]);
    if ((cc & 0xC0) != 0x80)
      return U'\uFFFD';
    cp = (cp << 6) | (cc & 0x3F);
  }
  return cp;
}

}  // namespace vessiq::utf8
