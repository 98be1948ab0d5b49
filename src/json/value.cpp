/*
 * Compares, searches and edits the document tree, and converts it from and to text. Parsing hands
 * a Reader to decode and lets read_value build the tree; output walks the tree recursively and
 * drives a Writer, and the two string forms differ only in its style.
 */
#include "json/value.hpp"

#include "json/writer.hpp"

namespace vessiq::json {

// The kind counts as well as the value, so an unsigned 1 and a double 1.0 are unequal. Doubles
// compare as usual: NaN differs from itself and -0.0 equals 0.0.
bool operator==(const Number& a, const Number& b) {
  if (a.kind != b.kind)
    return false;
  switch (a.kind) {
    case Number::Kind::U64:
      return a.u == b.u;
    case Number::Kind::I64:
      return a.i == b.i;
    case Number::Kind::F64:
      break;
  }
  return a.f == b.f;
}

// Objects are vectors of pairs, so the same members in another order compare unequal.
bool Value::operator==(const Value& other) const {
  return v_ == other.v_;
}

const Value* Value::find(std::string_view key) const {
  if (!is_object())
    return nullptr;
  for (const auto& [name, value] : as_object()) {
    if (name == key)
      return &value;
  }
  return nullptr;
}

Value& Value::operator[](std::string_view key) {
  if (is_null())
    v_ = Object{};
  auto& object = as_object();
  for (auto& [name, value] : object) {
    if (name == key)
      return value;
  }
  // Appending may move the members, so references from earlier calls on this object can become
  // invalid.
  return object.emplace_back(std::string(key), Value()).second;
}

ParseResult<Value> parse(std::string_view input) {
  return decode(input, [](Reader& r) { return r.read_value(); });
}

void write_value(Writer& writer, const Value& value) {
  switch (value.type()) {
    case Value::Type::Null:
      writer.null();
      return;
    case Value::Type::Bool:
      writer.boolean(value.as_bool());
      return;
    case Value::Type::Number: {
      const Number& n = value.as_number();
      if (n.kind == Number::Kind::U64) {
        writer.uint(n.u);
      } else if (n.kind == Number::Kind::I64) {
        writer.int64(n.i);
      } else {
        writer.f64(n.f);
      }
      return;
    }
    case Value::Type::String:
      writer.string(value.as_string());
      return;
    case Value::Type::Array:
      writer.begin_array();
      for (const auto& element : value.as_array())
        write_value(writer, element);
      writer.end_array();
      return;
    case Value::Type::Object:
      writer.begin_object();
      for (const auto& [name, member] : value.as_object()) {
        writer.key(name);
        write_value(writer, member);
      }
      writer.end_object();
      return;
  }
}

std::string to_string(const Value& value) {
  std::string out;
  Writer writer(out);
  write_value(writer, value);
  return out;
}

std::string to_string_pretty(const Value& value) {
  std::string out;
  Writer writer(out, Style::Pretty);
  write_value(writer, value);
  return out;
}

}  // namespace vessiq::json
