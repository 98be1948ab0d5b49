#pragma once

// A small JSON document tree for state files and the desktop bridge. Objects keep their members in insertion
// order, so a document read and written again keeps its key order.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "json/reader.hpp"

namespace vessiq::json {

class Writer;

class Value {
 public:
  enum class Type : std::uint8_t { Null, Bool, Number, String, Array, Object };
  using Array = std::vector<Value>;
  using Object = std::vector<std::pair<std::string, Value>>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Value(T n)
      : v_(std::is_signed_v<T> && n < 0 ? Number{Number::Kind::I64, 0, static_cast<std::int64_t>(n), 0}
                                        : Number{Number::Kind::U64, static_cast<std::uint64_t>(n), 0, 0}) {}
  Value(double f) : v_(Number{Number::Kind::F64, 0, 0, f}) {}
  Value(Number n) : v_(n) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::Null; }
  bool is_bool() const { return type() == Type::Bool; }
  bool is_number() const { return type() == Type::Number; }
  bool is_string() const { return type() == Type::String; }
  bool is_array() const { return type() == Type::Array; }
  bool is_object() const { return type() == Type::Object; }

  // Accessors; calling one for another type is a programming error (std::bad_variant_access).
  bool as_bool() const { return std::get<bool>(v_); }
  const Number& as_number() const { return std::get<Number>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  /// The member named `key` of an object, or nullptr (also for a value that is not an object).
  const Value* find(std::string_view key) const;
  /// The member named `key`, appended as null when absent; a null value becomes an empty object first.
  Value& operator[](std::string_view key);

  bool operator==(const Value& other) const;

 private:
  std::variant<std::nullptr_t, bool, Number, std::string, Array, Object> v_;
};

bool operator==(const Number& a, const Number& b);

/// Reads one whole document (nothing but white space may follow it). A key that occurs twice keeps its first
/// place and its last value.
ParseResult<Value> parse(std::string_view input);

/// Writes `value` through `writer` (floats in shortest form, non-finite ones as null).
void write_value(Writer& writer, const Value& value);
/// The compact form: no white space.
std::string to_string(const Value& value);
/// The pretty form: two-space indent, ": " after keys, no line break at the end.
std::string to_string_pretty(const Value& value);

}  // namespace vessiq::json
