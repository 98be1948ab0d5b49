#include "json/debug_format.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "util/utf8.hpp"

namespace vessiq::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at `p`; returns the code point or -1 (and advances by one byte) when malformed.
std::int32_t next_code_point(const unsigned char*& p, const unsigned char* end) {
  const std::string_view rest(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p));
  const auto seq = utf8::next_sequence(rest);
  if (!seq.valid) {
    ++p;
    return -1;
  }
  p += seq.length;
  return static_cast<std::int32_t>(utf8::code_point(rest));
}

// Characters a log line shows escaped: controls, separators other than the space, format characters, private
// use, non-characters and the common combining marks.
bool is_printable(std::int32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD)
    return false;
  if (c < 0x300)
    return true;
  if (c <= 0x36F)
    return false;
  switch (c) {
    case 0x061C:
    case 0x06DD:
    case 0x070F:
    case 0x08E2:
    case 0x1680:
    case 0x180E:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return false;
    default:
      break;
  }
  if ((c >= 0x0600 && c <= 0x0605) || (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
      (c >= 0x2060 && c <= 0x206F) || (c >= 0xD800 && c <= 0xF8FF) || (c >= 0xFFF9 && c <= 0xFFFB) ||
      (c & 0xFFFE) == 0xFFFE || (c >= 0xE0000 && c <= 0xE0FFF) || c >= 0xF0000) {
    return false;
  }
  return true;
}

// How many bytes of `input` a bounded quote shows: all within `limit`, else `limit`, less the start of a
// character that the limit would cut in two when `whole_chars`.
std::size_t shown_length(std::string_view input, std::size_t limit, bool whole_chars) {
  if (input.size() <= limit)
    return input.size();
  if (!whole_chars)
    return limit;
  std::size_t start = limit;
  while (start > 0 && limit - start < 3 && (static_cast<unsigned char>(input[start]) & 0xC0) == 0x80)
    --start;
  return start + utf8::char_length(input, start) > limit ? start : limit;
}

void append_length_note(std::string& out, std::string_view input, std::size_t shown) {
  if (shown == input.size())
    return;
  out += "\u2026 (";
  out += std::to_string(input.size());
  out += " bytes)";
}

void append_unicode_escape(std::string& out, std::uint32_t c) {
  char buf[8];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, c, 16);
  (void)ec;
  out += "\\u{";
  out.append(buf, end);
  out += '}';
}

// Appends `text` with every character that a log line would not show as itself escaped: tab, CR, LF and NUL
// as \t, \r, \n, \0, the others as \u{hex}. `quoted`: `"` and `\` get a backslash too and a byte that is not
// UTF-8 prints as \u{fffd}; otherwise they stay as they are and such a byte becomes U+FFFD itself.
void append_escaped(std::string& out, std::string_view text, bool quoted) {
  auto p = reinterpret_cast<const unsigned char*>(text.data());
  const auto end = p + text.size();
  while (p < end) {
    const std::int32_t c = next_code_point(p, end);
    switch (c) {
      case '"':
        out += quoted ? "\\\"" : "\"";
        continue;
      case '\\':
        out += quoted ? "\\\\" : "\\";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case 0:
        out += "\\0";
        continue;
      case -1:
        if (quoted)
          append_unicode_escape(out, 0xFFFD);
        else
          out += "\uFFFD";
        continue;
      default:
        break;
    }
    if (!is_printable(c)) {
      append_unicode_escape(out, static_cast<std::uint32_t>(c));
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
}

}  // namespace

void append_debug_str(std::string& out, std::string_view text) {
  out += '"';
  append_escaped(out, text, true);
  out += '"';
}

std::string debug_str(std::string_view text) {
  std::string out;
  append_debug_str(out, text);
  return out;
}

void append_debug_bytes(std::string& out, std::string_view bytes) {
  out += "b\"";
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    switch (b) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (b >= 0x20 && b <= 0x7E) {
          out += static_cast<char>(b);
        } else {
          out += "\\x";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
        }
    }
  }
  out += '"';
}

void append_debug_str(std::string& out, std::string_view text, std::size_t limit) {
  const auto shown = shown_length(text, limit, true);
  append_debug_str(out, text.substr(0, shown));
  append_length_note(out, text, shown);
}

void append_debug_bytes(std::string& out, std::string_view bytes, std::size_t limit) {
  const auto shown = shown_length(bytes, limit, false);
  append_debug_bytes(out, bytes.substr(0, shown));
  append_length_note(out, bytes, shown);
}

std::string bounded_text(std::string_view text, std::size_t limit) {
  const auto shown = shown_length(text, limit, true);
  std::string out;
  append_escaped(out, text.substr(0, shown), false);
  append_length_note(out, text, shown);
  return out;
}

void append_f64(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  if (std::signbit(value))
    out += '-';
  value = std::fabs(value);
  if (value == 0) {
    out += "0.0";
    return;
  }
  // Shortest round-trip digits d1.d2d3…e±x; re-laid out as digits × 10^k.
  char buf[40];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const auto e_pos = sci.find('e');
  std::string digits;
  for (const char c : sci.substr(0, e_pos)) {
    if (c != '.')
      digits += c;
  }
  const int exp10 = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  const int k = exp10 - (length - 1);  // value = digits × 10^k
  const int kk = length + k;           // 10^(kk-1) <= value < 10^kk
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

std::string format_f64(double value) {
  std::string out;
  append_f64(out, value);
  return out;
}

}  // namespace vessiq::json
