#pragma once

// One call of a command from a page: its name, its argument object, the label of the calling window (taken
// from the window's own bridge, never from the page) and a responder that answers the call exactly once.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "json/value.hpp"
#include "util/error.hpp"

namespace vessiq::shell {

/// What a call is answered with: a JSON value (resolve) or an error text (reject).
struct Answer {
  bool ok = true;
  json::Value value;  // when ok
  std::string error;  // when not
};

/// Answers one call. Copies share the call; the first answer wins and later ones are ignored. Any thread may
/// answer: the answer is handed to `post`, which runs the delivery on the thread that owns the page. A call
/// whose last responder goes away unanswered is rejected with "command {} was dropped without an answer".
class Responder {
 public:
  using Deliver = std::function<void(Answer)>;
  using Post = std::function<void(std::function<void()>)>;

  Responder() = default;
  Responder(std::string command, Deliver deliver, Post post);

  void resolve(json::Value value) const;
  void reject(std::string error) const;
  /// Whether an answer has been given.
  bool answered() const;

 private:
  struct Shared;
  void answer(Answer a) const;
  std::shared_ptr<Shared> shared_;
};

struct Invoke {
  std::string command;
  json::Value args;  // always an object
  std::string window_label;
  Responder responder;
};

/// Typed reading of one argument; the error text names the key and the command.
class Args {
 public:
  Args(const json::Value& args, std::string_view command) : args_(args), command_(command) {}

  Result<std::string> string(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::uint64_t> u64(std::string_view key) const;
  /// Any JSON value; missing counts as an error, null does not.
  Result<json::Value> value(std::string_view key) const;
  /// The member, or nullptr when absent.
  const json::Value* find(std::string_view key) const { return args_.find(key); }

 private:
  Result<const json::Value*> member(std::string_view key) const;
  Error type_error(std::string_view key, const json::Value& got, std::string_view expected) const;

  const json::Value& args_;
  std::string_view command_;
};

/// "invalid args `key` for command `cmd`: …"
std::string arg_error_text(std::string_view command, std::string_view key, std::string_view detail);

}  // namespace vessiq::shell
