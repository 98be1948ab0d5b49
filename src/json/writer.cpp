/*
 * Produces JSON text piece by piece, appending to `out_`. Scalars and opening brackets go through
 * before_value first, and `stack_` holds one state for each open container, so begin and end calls
 * must pair up and each object member needs its key before its value. Invalid UTF-8 does not stop
 * the output: it is replaced and noted in `failure_`.
 */
#include "json/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "json/debug_format.hpp"
#include "util/utf8.hpp"

namespace vessiq::json {
namespace {

// Escape for each byte below 0x80: 0 copies it, 'u' means \u00xx, anything else is the letter after `\`.
constexpr std::array<char, 128> kEscapes = [] {
  std::array<char, 128> t{};
  for (int i = 0; i < 0x20; ++i)
    t[i] = 'u';
  // These short forms overwrite the 'u' set by the loop, so they must come after it.
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

// Writes the escaped body of a string; returns false when it met bytes that are not UTF-8.
bool escape_into(std::string& out, std::string_view value) {
  bool valid = true;
  auto p = reinterpret_cast<const unsigned char*>(value.data());
  const auto end = p + value.size();
  // `run` marks the first byte not yet copied. Plain text is appended in one piece when an escape,
  // a bad byte or the end is reached.
  const unsigned char* run = p;
  while (p < end) {
    const unsigned char b = *p;
    if (b < 0x80) {
      const char e = kEscapes[b];
      if (e == 0) {
        ++p;
        continue;
      }
      out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
      out += '\\';
      if (e == 'u') {
        out += "u00";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
      } else {
        out += e;
      }
      run = ++p;
      continue;
    }
    const auto seq = utf8::next_sequence(
        std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p)));
    if (seq.valid) {
      p += seq.length;
      continue;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    // U+FFFD in UTF-8 stands in for a single bad byte; scanning resumes at the very next one, so
    // several bad bytes can give several replacements.
    out += "\xEF\xBF\xBD";
    valid = false;
    run = ++p;
  }
  out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
  return valid;
}

}  // namespace

void append_json_string(std::string& out, std::string_view value) {
  out += '"';
  // The validity result is dropped, so callers here are not told about replaced bytes.
  escape_into(out, value);
  out += '"';
}

void Writer::write_escaped(std::string_view value) {
  out_ += '"';
  // Only the first failure is kept, and the string is still written in full with its replacements.
  if (!escape_into(out_, value) && failure_.empty())
    failure_ = "string is not valid UTF-8";
  out_ += '"';
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void Writer::uint(std::uint64_t value) {
  before_value();
  // The longest 64-bit value takes 20 characters, so the conversion cannot run out of room.
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out_.append(buf, end);
}

void Writer::int64(std::int64_t value) {
  before_value();
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out_.append(buf, end);
}

void Writer::f64(double value) {
  before_value();
  // JSON has no notation for NaN or infinity.
  if (!std::isfinite(value)) {
    out_ += "null";
    return;
  }
  append_f64(out_, value);
}

void Writer::string(std::string_view value) {
  before_value();
  write_escaped(value);
}

void Writer::bytes(std::string_view value) {
  begin_array();
  for (const char c : value)
    uint(static_cast<unsigned char>(c));
  end_array();
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  stack_.push_back(kObjectFirst);
}

void Writer::key(std::string_view name) {
  // Needs an open object on top of `stack_`. The state tells whether an earlier member calls for a
  // comma, then changes to show that a value is due.
  State& s = stack_.back();
  if (s == kObjectRest)
    out_ += ',';
  s = kObjectValue;
  if (pretty_)
    newline_indent();
  write_escaped(name);
  if (pretty_) {
    out_ += ": ";
  } else {
    out_ += ':';
  }
}

void Writer::end_object() {
  // Read before the pop removes it. An empty object stays `{}` without a line break, even in
  // pretty style.
  const bool had_members = stack_.back() != kObjectFirst;
  stack_.pop_back();
  if (pretty_ && had_members)
    newline_indent();
  out_ += '}';
}

void Writer::begin_array() {
  // Must run before the push, while the parent's state is still on top of `stack_`.
  before_value();
  out_ += '[';
  stack_.push_back(kArrayFirst);
}

void Writer::end_array() {
  const bool had_elements = stack_.back() != kArrayFirst;
  stack_.pop_back();
  if (pretty_ && had_elements)
    newline_indent();
  out_ += ']';
}

}  // namespace vessiq::json
