/*
 * Holds the reader's typed scalar reads, the steps that walk arrays and objects, and the building
 * of a document tree. `peek_ws` shows the next byte without taking it, so a method can choose its
 * path before moving `p_`. A container is read by opening it, asking for the next element or key
 * until the closing bracket is seen, and letting the end step take that bracket. An error thrown
 * in between passes through `fail_seq` or `fail_map`, which give it a position if it has none.
 */
#include "json/reader.hpp"

#include <limits>

#include "json/debug_format.hpp"
#include "json/reader_detail.hpp"
#include "json/value.hpp"

namespace vessiq::json {
namespace {

using detail::is_digit;

std::string describe(const Number& n) {
  switch (n.kind) {
    case Number::Kind::U64:
      return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::I64:
      return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::F64:
      break;
  }
  return "floating point `" + format_f64(n.f) + "`";
}

}  // namespace

std::string ParseError::text() const {
  if (!has_position())
    return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string ParseError::diagnostic() const {
  std::string out = "Error(";
  append_debug_str(out, message, kQuoteLimit);
  out += ", line: " + std::to_string(line) + ", column: " + std::to_string(column) + ")";
  return out;
}

ParseError Reader::at(std::size_t index, std::string message) const {
  std::size_t start_of_line = 0;
  std::size_t line = 1;
  for (std::size_t i = 0; i < index; ++i) {
    if (begin_[i] == '\n') {
      start_of_line = i + 1;
      ++line;
    }
  }
  return ParseError{std::move(message), line, index - start_of_line};
}

// An error keeps the first position it was given, so outer arrays and objects do not move it as it
// passes through their handlers.
void Reader::fix_position(ParseError& e) const {
  if (e.has_position())
    return;
  const ParseError positioned = error({});
  e.line = positioned.line;
  e.column = positioned.column;
}

// This and the next three builders set no position; the handler of the enclosing array or object
// does.
ParseError Reader::invalid_length(std::size_t found, std::string_view expecting_len) {
  return ParseError{"invalid length " + std::to_string(found) + ", expected " + std::string(expecting_len)};
}
ParseError Reader::duplicate_field(std::string_view name) {
  return ParseError{"duplicate field `" + std::string(name) + "`"};
}
ParseError Reader::missing_field(std::string_view name) {
  return ParseError{"missing field `" + std::string(name) + "`"};
}
// `Unit` must not be passed, as it would be reported as a struct variant. `read_enum` has no
// handler of its own, so outside any array or object the error stays without a position.
ParseError Reader::unit_variant_mismatch(VariantKind kind) {
  const char* expected = kind == VariantKind::Newtype ? "newtype variant"
                         : kind == VariantKind::Tuple ? "tuple variant"
                                                      : "struct variant";
  return ParseError{std::string("invalid type: unit variant, expected ") + expected};
}

std::size_t Reader::find_field(const StructInfo& info, std::string_view key) {
  for (std::size_t i = 0; i < info.fields.size(); ++i) {
    if (info.fields[i] == key)
      return i;
  }
  return kNoField;
}

// Scalars are read to their end, so the error lands just after them and a syntax error inside one
// takes precedence. An input of `true` where a u64 is wanted gives column 4. A bracket or brace is
// only peeked at, so `[1]` gives column 0.
ParseError Reader::invalid_type_here(std::string_view expecting) {
  const int c = peek_ws();
  std::string found;
  switch (c) {
    case -1:
      return peek_error("EOF while parsing a value");
    case 'n':
      ++p_;
      parse_ident("ull");
      found = "null";
      break;
    case 't':
      ++p_;
      parse_ident("rue");
      found = "boolean `true`";
      break;
    case 'f':
      ++p_;
      parse_ident("alse");
      found = "boolean `false`";
      break;
    case '-':
      ++p_;
      found = describe(parse_number(false));
      break;
    case '"':
      ++p_;
      found = "string " + debug_str(parse_str(true));
      break;
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      if (!is_digit(c))
        return peek_error("expected value");
      found = describe(parse_number(true));
  }
  return error("invalid type: " + found + ", expected " + std::string(expecting));
}

Number Reader::read_number(std::string_view expecting) {
  const int c = peek_ws();
  if (c == '-') {
    ++p_;
    return parse_number(false);
  }
  if (is_digit(c))
    return parse_number(true);
  throw invalid_type_here(expecting);
}

std::uint64_t Reader::read_u64() {
  const Number n = read_number("u64");
  if (n.kind == Number::Kind::U64)
    return n.u;
  // An integer outside the range is an invalid value, a float an invalid type: -5 is reported as
  // the former, 1.5 as the latter.
  throw error((n.kind == Number::Kind::I64 ? "invalid value: " : "invalid type: ") + describe(n) +
              ", expected u64");
}

std::uint32_t Reader::read_u32() {
  const Number n = read_number("u32");
  if (n.kind == Number::Kind::U64 && n.u <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(n.u);
  }
  throw error((n.kind == Number::Kind::F64 ? "invalid type: " : "invalid value: ") + describe(n) +
              ", expected u32");
}

std::uint8_t Reader::read_u8() {
  const Number n = read_number("u8");
  if (n.kind == Number::Kind::U64 && n.u <= 255)
    return static_cast<std::uint8_t>(n.u);
  throw error((n.kind == Number::Kind::F64 ? "invalid type: " : "invalid value: ") + describe(n) +
              ", expected u8");
}

std::int64_t Reader::read_i64() {
  const Number n = read_number("i64");
  if (n.kind == Number::Kind::I64)
    return n.i;
  // Accepts up to 9223372036854775807; one more would turn negative in the cast and is refused as
  // an invalid value.
  if (n.kind == Number::Kind::U64 && n.u <= std::uint64_t{std::numeric_limits<std::int64_t>::max()}) {
    return static_cast<std::int64_t>(n.u);
  }
  throw error((n.kind == Number::Kind::F64 ? "invalid type: " : "invalid value: ") + describe(n) +
              ", expected i64");
}

double Reader::read_f64() {
  const Number n = read_number("f64");
  switch (n.kind) {
    case Number::Kind::U64:
      // Integers are accepted too, rounded where a double cannot hold them: 9007199254740993
      // becomes 9007199254740992.
      return static_cast<double>(n.u);
    case Number::Kind::I64:
      return static_cast<double>(n.i);
    case Number::Kind::F64:
      break;
  }
  return n.f;
}

bool Reader::read_bool() {
  const int c = peek_ws();
  if (c == 't') {
    ++p_;
    parse_ident("rue");
    return true;
  }
  if (c == 'f') {
    ++p_;
    parse_ident("alse");
    return false;
  }
  throw invalid_type_here("a boolean");
}

void Reader::read_unit() {
  if (peek_ws() != 'n')
    throw invalid_type_here("unit");
  ++p_;
  parse_ident("ull");
}

std::string_view Reader::read_string_view(std::string_view expecting) {
  if (peek_ws() != '"')
    throw invalid_type_here(expecting);
  ++p_;
  return parse_str(true);
}

std::string Reader::read_string(std::string_view expecting) {
  return std::string(read_string_view(expecting));
}

// The array `[104,105]` gives the two bytes `hi`, with `read_u8` refusing anything above 255. The
// string form is parsed without the UTF-8 check, since the result is bytes and not text.
std::string Reader::read_bytes() {
  const int c = peek_ws();
  if (c == '"') {
    ++p_;
    return std::string(parse_str(false));
  }
  if (c != '[')
    throw invalid_type_here("byte array");
  std::string out;
  read_seq([&](Reader& r) { out += static_cast<char>(r.read_u8()); }, "byte array");
  return out;
}

void Reader::begin_seq(std::string_view expecting) {
  if (peek_ws() != '[')
    throw invalid_type_here(expecting);
  // Called before the bracket is taken, so that a recursion error is reported just past this
  // bracket and not past the byte after it.
  enter();
  ++p_;
}

// Leaves the closing bracket unread for `end_seq` or `fail_seq`. While `first` is true no comma is
// looked for, so the one in `[,1]` is left for the element's reader to refuse.
bool Reader::has_next_element(bool& first) {
  int c = peek_ws();
  if (c < 0)
    throw peek_error("EOF while parsing a list");
  if (c == ']')
    return false;
  if (first) {
    first = false;
    return true;
  }
  if (c != ',')
    throw peek_error("expected `,` or `]`");
  ++p_;
  c = peek_ws();
  if (c == ']')
    throw peek_error("trailing comma");
  if (c < 0)
    throw peek_error("EOF while parsing a value");
  return true;
}

// A comma can be next only after `read_tuple`, which stops at its count: `[1,2,3]` read as two
// elements fails at the 3 with trailing characters, column 6.
void Reader::end_seq() {
  leave();
  int c = peek_ws();
  if (c == ']') {
    ++p_;
    return;
  }
  if (c == ',') {
    ++p_;
    c = peek_ws();
    throw peek_error(c == ']' ? "trailing comma" : "trailing characters");
  }
  throw peek_error(c < 0 ? "EOF while parsing a list" : "trailing characters");
}

// Steps over the bracket or comma first so that an error without a position lands after it: `[1]`
// read as a tuple of two is an invalid length 1 at column 3.
void Reader::fail_seq(ParseError& e) {
  const int c = peek_ws();
  if (c == ']') {
    ++p_;
  } else if (c == ',') {
    ++p_;
    peek_ws();
  }
  fix_position(e);
}

std::optional<std::string_view> Reader::next_key(bool& first) {
  int c = peek_ws();
  if (c == '}')
    return std::nullopt;
  // A comma separates members only after the first one. In `{,` it falls to the next branch and is
  // refused as a key that is not a string.
  if (c == ',' && !first) {
    ++p_;
    c = peek_ws();
  } else if (c >= 0) {
    if (!first)
      throw peek_error("expected `,` or `}`");
    first = false;
  } else {
    throw peek_error("EOF while parsing an object");
  }
  if (c == '"') {
    ++p_;
    return parse_str(true);
  }
  if (c == '}')
    throw peek_error("trailing comma");
  throw peek_error(c < 0 ? "EOF while parsing a value" : "key must be a string");
}

void Reader::end_map() {
  const int c = peek_ws();
  if (c == '}') {
    ++p_;
    return;
  }
  throw peek_error(c == ',' ? "trailing comma"
                   : c < 0  ? "EOF while parsing an object"
                            : "trailing characters");
}

// A missing field is noticed at the closing brace, so `{}` gives column 2. A duplicate is noticed
// right after its key, so the second `a` in `{"a":1,"a":2}` gives column 10.
void Reader::fail_map(ParseError& e) {
  if (peek_ws() == '}')
    ++p_;
  fix_position(e);
}

void Reader::parse_object_colon() {
  const int c = peek_ws();
  if (c == ':') {
    ++p_;
    return;
  }
  throw peek_error(c < 0 ? "EOF while parsing an object" : "expected `:`");
}

std::size_t Reader::read_variant_name(const EnumInfo& info) {
  if (peek_ws() != '"')
    throw invalid_type_here("variant identifier");
  ++p_;
  const std::string_view name = parse_str(true);
  for (std::size_t i = 0; i < info.names.size(); ++i) {
    if (info.names[i] == name)
      return i;
  }
  std::string message = "unknown variant `" + std::string(name) + "`, ";
  const auto n = info.names.size();
  if (n == 0) {
    message += "there are no variants";
  } else {
    // Two names read as expected `a` or `b`, three as expected one of `a`, `b`, `c`.
    message += n == 1 ? "expected " : n == 2 ? "expected " : "expected one of ";
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0)
        message += n == 2 ? " or " : ", ";
      message += "`" + std::string(info.names[i]) + "`";
    }
  }
  throw error(std::move(message));
}

void Reader::end() {
  if (peek_ws() >= 0)
    throw peek_error("trailing characters");
}

Value Reader::read_value() {
  return read_value_inner();
}

// Recursion is bounded by `enter`, which refuses the 128th bracket or brace open at once.
Value Reader::read_value_inner() {
  const int c = peek_ws();
  switch (c) {
    case -1:
      throw peek_error("EOF while parsing a value");
    case 'n':
      ++p_;
      parse_ident("ull");
      return Value();
    case 't':
      ++p_;
      parse_ident("rue");
      return Value(true);
    case 'f':
      ++p_;
      parse_ident("alse");
      return Value(false);
    case '-':
      ++p_;
      return Value(parse_number(false));
    case '"':
      ++p_;
      return Value(std::string(parse_str(true)));
    case '[': {
      enter();
      ++p_;
      Value::Array array;
      try {
        for (bool first = true; has_next_element(first);)
          array.push_back(read_value_inner());
      } catch (ParseError& e) {
        fail_seq(e);
        throw;
      }
      end_seq();
      return Value(std::move(array));
    }
    case '{': {
      enter();
      ++p_;
      Value::Object object;
      try {
        for (bool first = true;;) {
          const auto key = next_key(first);
          if (!key)
            break;
          // Copied before the colon is read because the key's view lasts only until the next read.
          std::string name(*key);
          parse_object_colon();
          Value value = read_value_inner();
          // A repeated key overwrites the value but keeps its first place: `{"a":1,"b":2,"a":3}`
          // gives a = 3, then b = 2.
          bool replaced = false;
          for (auto& member : object) {
            if (member.first == name) {
              member.second = std::move(value);
              replaced = true;
              break;
            }
          }
          if (!replaced)
            object.emplace_back(std::move(name), std::move(value));
        }
      } catch (ParseError& e) {
        fail_map(e);
        throw;
      }
      leave();
      end_map();
      return Value(std::move(object));
    }
    default:
      if (!is_digit(c))
        throw peek_error("expected value");
      return Value(parse_number(true));
  }
}

}  // namespace vessiq::json
