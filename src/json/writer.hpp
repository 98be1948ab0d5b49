#pragma once

// The JSON writer: compact (no white space) or pretty (two-space indent, ": " after keys, each member and
// element on its own line, "[]" and "{}" for empty containers, no line break at the end). Output is
// byte-exact and stable, so files and messages written twice are identical.
//
// Strings: `"` and `\` get a backslash; \b \f \n \r \t; other bytes below 0x20 as \u00xx (lowercase hex);
// everything else, non-ASCII and `/` included, is copied. A string that is not valid UTF-8 cannot be written:
// the writer writes it with each bad byte as U+FFFD and records a failure (`ok()`), which callers check.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vessiq::json {

enum class Style : std::uint8_t { Compact, Pretty };

class Writer {
 public:
  /// Appends to `out`, which the caller owns.
  explicit Writer(std::string& out, Style style = Style::Compact)
      : out_(out), pretty_(style == Style::Pretty) {}

  void null();
  void boolean(bool value);
  void uint(std::uint64_t value);
  void int64(std::int64_t value);
  /// Shortest round-trip form ("1.0", "1e20"); NaN and infinities as null.
  void f64(double value);
  void string(std::string_view value);
  /// A byte buffer as an array of decimal integers 0 to 255.
  void bytes(std::string_view value);

  void begin_object();
  /// The next member's key; its value follows with one of the value calls.
  void key(std::string_view name);
  void end_object();
  void begin_array();
  void end_array();

  /// False once a value could not be written faithfully; `failure()` says why.
  bool ok() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }
  std::string& out() { return out_; }

 private:
  enum State : std::uint8_t { kArrayFirst, kArrayRest, kObjectFirst, kObjectRest, kObjectValue };

  void before_value() {
    if (stack_.empty())
      return;
    State& s = stack_.back();
    switch (s) {
      case kObjectValue:
        s = kObjectRest;
        return;
      case kArrayFirst:
        s = kArrayRest;
        if (pretty_)
          newline_indent();
        return;
      default:
        out_ += ',';
        if (pretty_)
          newline_indent();
    }
  }
  void newline_indent() {
    out_ += '\n';
    out_.append(2 * stack_.size(), ' ');
  }
  void write_escaped(std::string_view value);

  std::string& out_;
  bool pretty_;
  std::vector<State> stack_;
  std::string failure_;
};

/// Appends `value` as a JSON string (quotes included), escaped as the writer does.
void append_json_string(std::string& out, std::string_view value);

}  // namespace vessiq::json
