// The reader's lexical layer: literals, numbers and strings with their escapes, and skipping a whole value.

#include <charconv>
#include <cstring>
#include <limits>

#include "json/reader.hpp"
#include "json/reader_detail.hpp"
#include "util/utf8.hpp"

namespace vessiq::json {
namespace {

using detail::is_digit;

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Whether any byte of `v` is zero (exact as a yes/no answer).
constexpr std::uint64_t has_zero(std::uint64_t v) {
  // Subtracting 1 from each byte sets the top bit of a zero byte, and `~v` drops bytes that had
  // that bit already. A borrow can also flag a 0x01 just above a real zero byte, so the result
  // says that a zero exists, not where.
  return (v - kOnes) & ~v & kHighs;
}

// Whether the word holds a `"`, a `\` or a control character.
inline bool needs_attention(std::uint64_t v) {
  // XOR with a repeated character turns a matching byte into zero for has_zero. The last term
  // finds bytes below 0x20; `~v` keeps bytes of 0x80 and up out of it, so multi-byte UTF-8 text
  // passes.
  return (has_zero(v ^ (kOnes * '"')) | has_zero(v ^ (kOnes * '\\')) | ((v - kOnes * 0x20) & ~v & kHighs)) !=
         0;
}

// Surrogates are not refused here: 0xD800 comes out as the three bytes ED A0 80. parse_escape
// relies on this to keep lone surrogates when it does not validate.
void push_wtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

}  // namespace

// `rest` is the literal without its first letter, which the caller has already consumed. What
// follows the literal is not looked at, so for `nullx` the `x` is left for the next read.
void Reader::parse_ident(std::string_view rest) {
  for (const char expected : rest) {
    if (p_ == end_)
      throw error("EOF while parsing a value");
    if (*p_++ != static_cast<unsigned char>(expected))
      throw error("expected ident");
  }
}

// When `positive` is false the caller has just consumed the `-`, so the text starts one byte
// before `p_`. Integers that fit 64 bits stay exact; the rest are converted to double from the
// original text.
Number Reader::parse_number(bool positive) {
  const unsigned char* const text_begin = positive ? p_ : p_ - 1;
  if (p_ == end_)
    throw error("EOF while parsing a value");
  const unsigned char first = *p_++;
  std::uint64_t significand = 0;
  bool is_float = false;
  if (first == '0') {
    if (p_ < end_ && is_digit(*p_))
      throw peek_error("invalid number");
  } else if (first >= '1' && first <= '9') {
    significand = first - '0';
    while (p_ < end_ && is_digit(*p_)) {
      const unsigned digit = *p_ - '0';
      // Tests for overflow before multiplying. With 1844674407370955161 so far, a 5 still fits
      // (the 64-bit maximum) and a 6 does not. From then on `is_float` stays set and the digits
      // are only scanned.
      if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
        is_float = true;
      if (!is_float)
        significand = significand * 10 + digit;
      ++p_;
    }
  } else {
    throw error("invalid number");
  }
  // The minus sign is not a digit, so it is taken off. The count is only needed to tell overflow
  // from underflow below.
  const std::size_t int_digits = static_cast<std::size_t>(p_ - text_begin) - (positive ? 0 : 1);
  std::size_t fraction_zeros = 0;
  bool fraction_nonzero = false;
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    const auto digits_begin = p_;
    while (p_ < end_ && is_digit(*p_)) {
      if (*p_ != '0')
        fraction_nonzero = true;
      // Counts only the zeros before the first nonzero fraction digit: 2 for `0.001`.
      if (!fraction_nonzero)
        ++fraction_zeros;
      ++p_;
    }
    if (p_ == digits_begin)
      throw p_ < end_ ? peek_error("invalid number") : peek_error("EOF while parsing a value");
    is_float = true;
  }
  std::int64_t exponent = 0;
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    bool negative_exp = false;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-'))
      negative_exp = *p_++ == '-';
    if (p_ == end_)
      throw error("EOF while parsing a value");
    if (!is_digit(*p_++))
      throw error("invalid number");
    exponent = p_[-1] - '0';
    while (p_ < end_ && is_digit(*p_)) {
      // Further digits are dropped once the exponent reaches a billion, so it stays below ten
      // billion and cannot overflow, however many digits the input has.
      if (exponent < 1'000'000'000)
        exponent = exponent * 10 + (*p_ - '0');
      ++p_;
    }
    if (negative_exp)
      exponent = -exponent;
    is_float = true;
  }
  if (!is_float) {
    if (positive)
      return Number{Number::Kind::U64, significand, 0, 0};
    // `-0` becomes a double because an integer cannot hold its sign, and magnitudes above 2^63 do
    // not fit int64. Exactly 2^63 does fit, as the int64 minimum.
    if (significand == 0 || significand > std::uint64_t{1} << 63) {
      return Number{Number::Kind::F64, 0, 0, -static_cast<double>(significand)};
    }
    // Negating in unsigned arithmetic avoids signed overflow for the int64 minimum.
    return Number{Number::Kind::I64, 0, static_cast<std::int64_t>(0 - significand), 0};
  }
  double value = 0;
  // The scan above has already checked the grammar up to `p_`, so the end pointer that from_chars
  // returns is not needed.
  const auto [ptr, ec] =
      std::from_chars(reinterpret_cast<const char*>(text_begin), reinterpret_cast<const char*>(p_), value);
  (void)ptr;
  if (ec == std::errc::result_out_of_range) {
    // Overflow is an error; underflow reads as zero.
    const bool int_nonzero = first != '0';
    // The error code is the same for too large and too small, so the power of ten of the leading
    // digit decides. `12e400` gives 2 - 1 + 400 = 401 and is an error; `0.001e-400` gives -400 - 2
    // - 1 = -403 and becomes zero.
    const std::int64_t magnitude = int_nonzero ? static_cast<std::int64_t>(int_digits) - 1 + exponent
                                               : exponent - static_cast<std::int64_t>(fraction_zeros) - 1;
    if (magnitude > 0)
      throw error("number out of range");
    value = positive ? 0.0 : -0.0;
  }
  return Number{Number::Kind::F64, 0, 0, value};
}

// Checks the same grammar as parse_number but computes nothing, so `1e999` is accepted here
// although parse_number rejects it. A leading `-` must already be consumed.
void Reader::ignore_number() {
  const int first = p_ < end_ ? *p_ : -1;
  if (first >= 0)
    ++p_;
  if (first == '0') {
    if (p_ < end_ && is_digit(*p_))
      throw peek_error("invalid number");
  } else if (first >= '1' && first <= '9') {
    while (p_ < end_ && is_digit(*p_))
      ++p_;
  } else {
    throw error("invalid number");
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    const auto digits_begin = p_;
    while (p_ < end_ && is_digit(*p_))
      ++p_;
    if (p_ == digits_begin)
      throw peek_error("invalid number");
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-'))
      ++p_;
    if (p_ == end_ || !is_digit(*p_)) {
      // Steps over the offending byte before the error, as parse_number does; at the end of input
      // there is nothing to step over.
      if (p_ < end_)
        ++p_;
      throw error("invalid number");
    }
    while (p_ < end_ && is_digit(*p_))
      ++p_;
  }
}

// Starts just after the opening quote. Without escapes the result is a view straight into the
// input; otherwise it views `scratch_`, and a later string with an escape overwrites it, so
// callers must copy what they keep.
std::string_view Reader::parse_str(bool validate) {
  const unsigned char* segment = p_;
  bool copied = false;
  for (;;) {
    while (end_ - p_ >= 8) {
      std::uint64_t v;
      // memcpy allows a read at any alignment. The word test only tells that a special byte is
      // present, so the byte loop below then finds its position and also handles the last bytes of
      // the input.
      std::memcpy(&v, p_, 8);
      if (needs_attention(v))
        break;
      p_ += 8;
    }
    while (p_ < end_ && *p_ != '"' && *p_ != '\\' && *p_ >= 0x20)
      ++p_;
    if (p_ == end_)
      throw error("EOF while parsing a string");
    if (*p_ == '"') {
      std::string_view result;
      if (copied) {
        scratch_.append(reinterpret_cast<const char*>(segment), static_cast<std::size_t>(p_ - segment));
        result = scratch_;
      } else {
        result =
            std::string_view(reinterpret_cast<const char*>(segment), static_cast<std::size_t>(p_ - segment));
      }
      ++p_;
      // Checked once over the finished string, so raw bytes and decoded escapes are covered
      // together.
      if (validate && !utf8::is_valid(result))
        throw error("invalid unicode code point");
      return result;
    }
    if (*p_ == '\\') {
      // Cleared only at the first escape; later ones add to the same buffer. For `a\nb`, `a` is
      // appended here, parse_escape adds the line feed, and `b` follows at the closing quote.
      if (!copied)
        scratch_.clear();
      copied = true;
      scratch_.append(reinterpret_cast<const char*>(segment), static_cast<std::size_t>(p_ - segment));
      ++p_;
      parse_escape(validate);
      segment = p_;
      continue;
    }
    ++p_;
    throw error("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

std::uint16_t Reader::decode_hex_escape() {
  // Fewer than four bytes left counts as end of input, even if a closing quote is among them.
  if (end_ - p_ < 4) {
    p_ = end_;
    throw error("EOF while parsing a string");
  }
  int value = 0;
  bool ok = true;
  for (int i = 0; i < 4; ++i) {
    const int h = hex_value(p_[i]);
    // A bad digit is only noted, so that all four bytes are consumed before the error is thrown.
    if (h < 0)
      ok = false;
    value = value * 16 + (h < 0 ? 0 : h);
  }
  p_ += 4;
  if (!ok)
    throw error("invalid escape");
  return static_cast<std::uint16_t>(value);
}

// Starts after the backslash and appends the decoded character to `scratch_`, so parse_str must
// have copied the text before the escape first.
void Reader::parse_escape(bool validate) {
  if (p_ == end_)
    throw error("EOF while parsing a string");
  switch (*p_++) {
    case '"':
      scratch_ += '"';
      return;
    case '\\':
      scratch_ += '\\';
      return;
    case '/':
      scratch_ += '/';
      return;
    case 'b':
      scratch_ += '\b';
      return;
    case 'f':
      scratch_ += '\f';
      return;
    case 'n':
      scratch_ += '\n';
      return;
    case 'r':
      scratch_ += '\r';
      return;
    case 't':
      scratch_ += '\t';
      return;
    case 'u':
      break;
    default:
      throw error("invalid escape");
  }
  std::uint32_t n = decode_hex_escape();
  if (validate && n >= 0xDC00 && n <= 0xDFFF)
    throw error("lone leading surrogate in hex escape");
  for (;;) {
    if (n < 0xD800 || n > 0xDBFF) {
      push_wtf8(scratch_, n);
      return;
    }
    const std::uint32_t n1 = n;
    if (p_ == end_)
      throw error("EOF while parsing a string");
    if (*p_ != '\\') {
      if (validate) {
        ++p_;
        throw error("unexpected end of hex escape");
      }
      // The surrogate is written alone and `p_` stays on the following byte, which parse_str then
      // reads as ordinary text or the closing quote.
      push_wtf8(scratch_, n1);
      return;
    }
    ++p_;
    if (p_ == end_)
      throw error("EOF while parsing a string");
    if (*p_ != 'u') {
      if (validate) {
        ++p_;
        throw error("unexpected end of hex escape");
      }
      push_wtf8(scratch_, n1);
      parse_escape(validate);  // not \u, so this does not recurse further
      return;
    }
    ++p_;
    const std::uint32_t n2 = decode_hex_escape();
    if (n2 < 0xDC00 || n2 > 0xDFFF) {
      if (validate)
        throw error("lone leading surrogate in hex escape");
      push_wtf8(scratch_, n1);
      // The second unit may itself start a pair, so it goes round again: D800 D83D DE00 writes
      // D800 alone, then joins the other two.
      n = n2;
      continue;
    }
    // Each half carries ten bits: D83D DE00 gives 0x3D << 10 | 0x200 = 0xF600, plus 0x10000 =
    // 0x1F600.
    push_wtf8(scratch_, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return;
  }
}

// Checks escapes and control characters but neither UTF-8 nor surrogate pairing, and leaves
// `scratch_` untouched.
void Reader::ignore_str() {
  for (;;) {
    while (p_ < end_ && *p_ != '"' && *p_ != '\\' && *p_ >= 0x20)
      ++p_;
    if (p_ == end_)
      throw error("EOF while parsing a string");
    if (*p_ == '"') {
      ++p_;
      return;
    }
    if (*p_ == '\\') {
      ++p_;
      if (p_ == end_)
        throw error("EOF while parsing a string");
      switch (*p_++) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          break;
        case 'u':
          decode_hex_escape();
          break;
        default:
          throw error("invalid escape");
      }
      continue;
    }
    ++p_;
    throw error("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

// Works without recursion, so deep nesting costs one byte per level in `stack` rather than call
// stack. Each outer pass reads a scalar or opens a container; the inner loop then handles commas
// and closing brackets until another value is due.
void Reader::skip_value() {
  std::string stack;  // open containers below `enclosing`, innermost last
  char enclosing = 0;
  for (;;) {
    const int c = peek_ws();
    char frame = 0;
    switch (c) {
      case 'n':
        ++p_;
        parse_ident("ull");
        break;
      case 't':
        ++p_;
        parse_ident("rue");
        break;
      case 'f':
        ++p_;
        parse_ident("alse");
        break;
      case '-':
        ++p_;
        ignore_number();
        break;
      case '"':
        ++p_;
        ignore_str();
        break;
      case '[':
      case '{':
        // The parent is saved and the new container travels in `frame`, so the innermost open
        // container is never on `stack` itself.
        if (enclosing)
          stack += enclosing;
        enclosing = 0;
        ++p_;
        frame = static_cast<char>(c);
        break;
      case -1:
        throw peek_error("EOF while parsing a value");
      default:
        if (!is_digit(c))
          throw peek_error("expected value");
        // Unlike the other cases, the first digit is not consumed here because ignore_number reads
        // it itself.
        ignore_number();
    }
    bool accept_comma = true;
    if (frame) {
      // Nothing has been read in the new container yet, so `[,` is not taken as a separator and
      // fails as a missing value.
      accept_comma = false;
    } else if (enclosing) {
      frame = enclosing;
      enclosing = 0;
    } else if (!stack.empty()) {
      frame = stack.back();
      stack.pop_back();
    } else {
      return;
    }
    for (;;) {
      const int d = peek_ws();
      if (d == ',' && accept_comma) {
        // A closing bracket is not looked for after a comma, so `[1,]` fails with "expected value"
        // on the next pass.
        ++p_;
        break;
      }
      if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
        ++p_;
        // With no parent left, the outermost container has just closed and the value is complete.
        // Otherwise the closed container counts as a finished element of its parent, so a comma
        // may follow.
        if (stack.empty())
          return;
        frame = stack.back();
        stack.pop_back();
        accept_comma = true;
        continue;
      }
      if (d < 0)
        throw peek_error(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
      if (accept_comma)
        throw peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
      break;
    }
    // The key and colon are consumed here, so the next outer pass starts at the member's value.
    if (frame == '{') {
      const int k = peek_ws();
      if (k != '"')
        throw peek_error(k < 0 ? "EOF while parsing an object" : "key must be a string");
      ++p_;
      ignore_str();
      parse_object_colon();
    }
    enclosing = frame;
  }
}

}  // namespace vessiq::json
