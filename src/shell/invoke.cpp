/*
 * Answers calls from pages and reads their arguments. Copies of a Responder share one Shared
 * block, whose atomic flag decides which answer goes out; that answer travels through `post` to
 * `deliver`. The typed Args readers fetch the member first and then check its type, and both kinds
 * of error are worded by arg_error_text, so a command can hand the text straight to reject.
 */
#include "shell/invoke.hpp"

#include <fmt/format.h>

#include <mutex>

namespace vessiq::shell {

struct Responder::Shared {
  std::string command;
  Deliver deliver;
  Post post;
  std::atomic<bool> answered{false};

  // Runs when the last copy of the responder goes away. The posted closure owns the callback and
  // the answer and does not refer back to this block, which is gone by the time the closure runs.
  ~Shared() {
    if (!answered.exchange(true) && deliver) {
      Answer a{false, {}, fmt::format("command {} was dropped without an answer", command)};
      post([deliver = std::move(deliver), a = std::move(a)]() mutable { deliver(std::move(a)); });
    }
  }
};

Responder::Responder(std::string command, Deliver deliver, Post post) : shared_(std::make_shared<Shared>()) {
  shared_->command = std::move(command);
  shared_->deliver = std::move(deliver);
  shared_->post = std::move(post);
}

void Responder::answer(Answer a) const {
  // The exchange sets the flag and reads its old value in one step, so of two threads answering
  // together just one sees false and posts. A default-constructed responder has no block and
  // ignores the answer.
  if (!shared_ || shared_->answered.exchange(true))
    return;
  shared_->post([deliver = shared_->deliver, a = std::move(a)]() mutable { deliver(std::move(a)); });
}

void Responder::resolve(json::Value value) const {
  answer(Answer{true, std::move(value), {}});
}
void Responder::reject(std::string error) const {
  answer(Answer{false, {}, std::move(error)});
}
bool Responder::answered() const {
  return shared_ && shared_->answered.load();
}

std::string arg_error_text(std::string_view command, std::string_view key, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

namespace {

std::string describe(const json::Value& v) {
  switch (v.type()) {
    case json::Value::Type::Null:
      return "null";
    case json::Value::Type::Bool:
      return fmt::format("boolean `{}`", v.as_bool());
    case json::Value::Type::Number:
      return fmt::format("number `{}`", json::to_string(v));
    case json::Value::Type::String:
      return fmt::format("string {}", json::to_string(v));
    case json::Value::Type::Array:
      return "sequence";
    case json::Value::Type::Object:
      return "map";
  }
  return "value";
}

}  // namespace

// A boolean where u64 is expected reads "invalid type: boolean `true`, expected u64". Arrays and
// objects are named by kind only, which keeps their contents out of the message.
Error Args::type_error(std::string_view key, const json::Value& got, std::string_view expected) const {
  return Error(
      arg_error_text(command_, key, fmt::format("invalid type: {}, expected {}", describe(got), expected)));
}

// Only absence fails here. A null that is present passes, and then the typed readers reject it as
// a wrong type while `value` returns it.
Result<const json::Value*> Args::member(std::string_view key) const {
  const json::Value* v = args_.find(key);
  if (v == nullptr)
    return fail(Error(
        arg_error_text(command_, key, fmt::format("command {} missing required key {}", command_, key))));
  return v;
}

Result<std::string> Args::string(std::string_view key) const {
  VESSIQ_TRY_ASSIGN(const json::Value* v, member(key));
  if (!v->is_string())
    return fail(type_error(key, *v, "a string"));
  return v->as_string();
}

Result<bool> Args::boolean(std::string_view key) const {
  VESSIQ_TRY_ASSIGN(const json::Value* v, member(key));
  if (!v->is_bool())
    return fail(type_error(key, *v, "a boolean"));
  return v->as_bool();
}

Result<std::uint64_t> Args::u64(std::string_view key) const {
  VESSIQ_TRY_ASSIGN(const json::Value* v, member(key));
  if (v->is_number()) {
    const auto& n = v->as_number();
    if (n.kind == json::Number::Kind::U64)
      return n.u;
    // Accepts a whole number stored as a double: 3.0 gives 3, but 3.5 is cut to 3, no longer
    // compares equal and is refused. The upper bound lies below 2^64, about 1.845e19, so the cast
    // cannot overflow.
    if (n.kind == json::Number::Kind::F64 && n.f >= 0 && n.f < 1.8e19 &&
        n.f == static_cast<double>(static_cast<std::uint64_t>(n.f)))
      return static_cast<std::uint64_t>(n.f);
  }
  return fail(type_error(key, *v, "u64"));
}

Result<json::Value> Args::value(std::string_view key) const {
  VESSIQ_TRY_ASSIGN(const json::Value* v, member(key));
  return *v;
}

}  // namespace vessiq::shell
