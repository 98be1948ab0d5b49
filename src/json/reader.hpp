#pragma once

// A strict, streaming JSON reader with a typed decoding layer; no document tree is built.
//
// A decoder is a function over a `Reader` that asks for the value it expects: `read_string()`, `read_u64()`,
// `read_struct(…)`, `read_seq(…)`, `read_enum(…)`. A value of another type, a syntax error or a record rule
// that does not hold ends decoding with a `ParseError`, which the entry point `decode` returns as a failed
// result. Inside decoders the error travels as a C++ exception, so decoders stay short; it never leaves
// `decode`.
//
// Error texts and positions follow one fixed contract that peers rely on:
// - the message, then " at line {} column {}" when the error has a position;
// - the line counts from 1; the column counts the bytes since the last line feed;
// - an unexpected byte is reported just past itself, the end of input at the end, and a record rule (missing
//   or duplicate field, wrong type or length) at the reader's offset after the record's closing bracket was
//   read;
// - white space is exactly space, tab, line feed and carriage return;
// - at most 127 nested arrays and objects are decoded ("recursion limit exceeded"); values skipped under
//   unknown keys are skipped iteratively and do not count.

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <type_traits>
#include <utility>
#include <vector>

namespace vessiq::json {

/// A decoding failure: the message and, when known, its position.
struct ParseError {
  std::string message;
  std::size_t line = 0;  // 0 when the error has no position
  std::size_t column = 0;

  bool has_position() const { return line != 0; }
  /// "trailing characters at line 1 column 8", or the message alone without a position.
  std::string text() const;
  /// The diagnostic form for log fields: Error("trailing characters", line: 1, column: 8), the message cut
  /// at `kQuoteLimit` bytes (it may quote peer input).
  std::string diagnostic() const;

  bool operator==(const ParseError&) const = default;
};

template <class T>
using ParseResult = tl::expected<T, ParseError>;

/// A record's shape for `Reader::read_struct`.
struct StructInfo {
  std::string_view expecting;      // "struct Game": what a value of the wrong type was expected to be
  std::string_view expecting_len;  // "struct Game with 15 elements": the array form's expectation
  std::span<const std::string_view> fields;  // in field order; at most 64
  std::uint64_t optional = 0;  // bit i set: field i may be absent in the object form (it keeps its default)
};

/// How a variant of an externally tagged enum carries its content.
enum class VariantKind : std::uint8_t { Unit, Newtype, Tuple, Struct };

/// An enum's variants for `Reader::read_enum`, in their fixed order.
struct EnumInfo {
  std::span<const std::string_view> names;
  std::span<const VariantKind> kinds;
};

/// A number as the reader found it.
struct Number {
  enum class Kind : std::uint8_t { U64, I64, F64 } kind;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

class Value;

class Reader {
 public:
  explicit Reader(std::string_view input)
      : begin_(reinterpret_cast<const unsigned char*>(input.data())),
        p_(begin_),
        end_(begin_ + input.size()) {}

  // Primitive values. Each skips leading white space. `expecting` names the value in "invalid type" errors.
  std::string read_string(std::string_view expecting = "a string");
  /// A string that stays valid until the next read; no copy when it has no escapes.
  std::string_view read_string_view(std::string_view expecting = "a string");
  bool read_bool();
  std::uint64_t read_u64();
  std::uint32_t read_u32();
  std::uint8_t read_u8();
  std::int64_t read_i64();
  double read_f64();
  /// The literal null as a unit value ("expected unit").
  void read_unit();
  /// A byte buffer: an array of integers 0..255, or a string whose bytes are taken after resolving escapes.
  std::string read_bytes();

  /// null gives none; anything else is read by `read`.
  template <class F>
  auto read_optional(F&& read) -> std::optional<std::invoke_result_t<F, Reader&>> {
    if (peek_ws() == 'n') {
      ++p_;
      parse_ident("ull");
      return std::nullopt;
    }
    return std::forward<F>(read)(*this);
  }
  std::optional<std::string> read_optional_string() {
    return read_optional([](Reader& r) { return r.read_string(); });
  }

  /// A JSON array of any length; `element(Reader&)` reads each element. Otherwise "expected {expecting}".
  template <class F>
  void read_seq(F&& element, std::string_view expecting = "a sequence") {
    begin_seq(expecting);
    try {
      for (bool first = true; has_next_element(first);)
        element(*this);
    } catch (ParseError& e) {
      fail_seq(e);
      throw;
    }
    end_seq();
  }
  template <class T, class F>
  std::vector<T> read_vec(F&& element, std::string_view expecting = "a sequence") {
    std::vector<T> out;
    read_seq([&](Reader& r) { out.push_back(element(r)); }, expecting);
    return out;
  }
  std::vector<std::string> read_string_vec() {
    return read_vec<std::string>([](Reader& r) { return r.read_string(); });
  }

  /// A fixed-length array of `count` elements; `element(Reader&, index)` reads each. Fewer elements give
  /// "invalid length {}, expected {expecting_len}", more give "trailing characters".
  template <class F>
  void read_tuple(std::size_t count, std::string_view expecting, std::string_view expecting_len,
                  F&& element) {
    begin_seq(expecting);
    try {
      bool first = true;
      for (std::size_t i = 0; i < count; ++i) {
        if (!has_next_element(first))
          throw invalid_length(i, expecting_len);
        element(*this, i);
      }
    } catch (ParseError& e) {
      fail_seq(e);
      throw;
    }
    end_seq();
  }

  /// A record: an object with the field names as keys (any order, unknown keys skipped, each field at most
  /// once, required fields present) or an array of all field values in field order. `field(Reader&, index)`
  /// reads one field's value; fields not seen keep whatever the caller set before.
  template <class F>
  void read_struct(const StructInfo& info, F&& field) {
    const int c = peek_ws();
    if (c == '[') {
      read_tuple(info.fields.size(), info.expecting, info.expecting_len, field);
      return;
    }
    if (c != '{')
      throw invalid_type_here(info.expecting);
    enter();
    ++p_;
    try {
      std::uint64_t seen = 0;
      for (bool first = true;;) {
        const auto key = next_key(first);
        if (!key)
          break;
        const std::size_t index = find_field(info, *key);
        if (index == kNoField) {
          parse_object_colon();
          skip_value();
          continue;
        }
        if (seen & (std::uint64_t{1} << index))
          throw duplicate_field(info.fields[index]);
        seen |= std::uint64_t{1} << index;
        parse_object_colon();
        field(*this, index);
      }
      for (std::size_t i = 0; i < info.fields.size(); ++i) {
        const auto bit = std::uint64_t{1} << i;
        if (!(seen & bit) && !(info.optional & bit))
          throw missing_field(info.fields[i]);
      }
    } catch (ParseError& e) {
      fail_map(e);
      throw;
    }
    leave();
    end_map();
  }

  /// An object with any keys, such as a map keyed by id: `member(Reader&, std::string key)` reads each
  /// member's value, in document order; a repeated key is passed again. Otherwise "expected {expecting}".
  template <class F>
  void read_map(F&& member, std::string_view expecting = "a map") {
    if (peek_ws() != '{')
      throw invalid_type_here(expecting);
    enter();
    ++p_;
    try {
      for (bool first = true;;) {
        const auto key = next_key(first);
        if (!key)
          break;
        std::string name(*key);
        parse_object_colon();
        member(*this, std::move(name));
      }
    } catch (ParseError& e) {
      fail_map(e);
      throw;
    }
    leave();
    end_map();
  }

  /// An externally tagged enum: a bare string for a unit variant, or an object with one member whose key is
  /// the variant's name. `content(Reader&, index)` reads a non-unit variant's content; a unit variant's null
  /// is read here. Returns the variant's index.
  template <class F>
  std::size_t read_enum(const EnumInfo& info, F&& content) {
    const int c = peek_ws();
    if (c == '"') {
      const std::size_t index = read_variant_name(info);
      if (info.kinds[index] != VariantKind::Unit)
        throw unit_variant_mismatch(info.kinds[index]);
      return index;
    }
    if (c != '{')
      throw c < 0 ? peek_error("EOF while parsing a value") : peek_error("expected value");
    enter();
    ++p_;
    const std::size_t index = read_variant_name(info);
    parse_object_colon();
    if (info.kinds[index] == VariantKind::Unit) {
      read_unit();
    } else {
      content(*this, index);
    }
    leave();
    const int end = peek_ws();
    if (end == '}') {
      ++p_;
    } else {
      throw end < 0 ? error("EOF while parsing an object") : error("expected value");
    }
    return index;
  }

  /// Any value, as a document tree (same limits and errors).
  Value read_value();
  /// Skips one well-formed value of any depth without recursion.
  void skip_value();
  /// Requires that only white space is left ("trailing characters").
  void end();

  /// Skips white space; the next byte, or -1 at the end.
  int peek_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r'))
      ++p_;
    return p_ < end_ ? *p_ : -1;
  }
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }

  /// An error at the reader's offset.
  ParseError error(std::string message) const { return at(offset(), std::move(message)); }
  /// An error just past the next byte.
  ParseError peek_error(std::string message) const {
    return at(p_ < end_ ? offset() + 1 : offset(), std::move(message));
  }
  /// Gives a position-less error the reader's offset.
  void fix_position(ParseError& e) const;
  /// "invalid type: {what is next}, expected {expecting}", reading the value found.
  ParseError invalid_type_here(std::string_view expecting);

 private:
  static constexpr std::size_t kNoField = ~std::size_t{0};

  ParseError at(std::size_t index, std::string message) const;
  static ParseError invalid_length(std::size_t found, std::string_view expecting_len);
  static ParseError duplicate_field(std::string_view name);
  static ParseError missing_field(std::string_view name);
  static ParseError unit_variant_mismatch(VariantKind kind);
  static std::size_t find_field(const StructInfo& info, std::string_view key);

  void enter() {
    if (--remaining_depth_ == 0)
      throw peek_error("recursion limit exceeded");
  }
  void leave() { ++remaining_depth_; }

  void begin_seq(std::string_view expecting);
  bool has_next_element(bool& first);
  void end_seq();
  void fail_seq(ParseError& e);
  std::optional<std::string_view> next_key(bool& first);
  void end_map();
  void fail_map(ParseError& e);
  void parse_object_colon();
  std::size_t read_variant_name(const EnumInfo& info);

  void parse_ident(std::string_view rest);
  Number parse_number(bool positive);
  Number read_number(std::string_view expecting);
  void ignore_number();
  // Parses a string after its opening quote; `validate` checks UTF-8 and refuses lone surrogates.
  std::string_view parse_str(bool validate);
  void ignore_str();
  void parse_escape(bool validate);
  std::uint16_t decode_hex_escape();
  Value read_value_inner();

  const unsigned char* begin_;
  const unsigned char* p_;
  const unsigned char* end_;
  int remaining_depth_ = 128;
  std::string scratch_;
};

/// Runs `read` over the whole of `input`, then requires that nothing but white space follows.
template <class F>
auto decode(std::string_view input, F&& read) -> ParseResult<std::invoke_result_t<F, Reader&>> {
  Reader reader(input);
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F, Reader&>>) {
      std::forward<F>(read)(reader);
      reader.end();
      return {};
    } else {
      auto value = std::forward<F>(read)(reader);
      reader.end();
      return value;
    }
  } catch (ParseError& e) {
    return tl::unexpected(std::move(e));
  }
}

}  // namespace vessiq::json
