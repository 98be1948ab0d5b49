#pragma once

// Failures travel as `Result<T>` values whose error is an `Error`: a chain of messages, outermost first.
//
// `Error("failed to open x")` is one link. `err.context("loading index")` makes a new outermost link whose cause
// is `err`. An operating-system error keeps the system's own text (`strerror`) and its `std::error_code`.
//
// Printing: `message()` is the outermost text alone; `chain()` (and `fmt`'s `{}`) joins every link with ": ",
// outermost first, e.g. "failed to load index: failed to open /x/index.json: No such file or directory".

#include <fmt/format.h>

#include <memory>
#include <string>
#include <system_error>
#include <tl/expected.hpp>
#include <utility>

namespace vessiq {

class Error {
 public:
  explicit Error(std::string message, std::error_code code = {});

  /// An operating-system error from an `errno` value, with the system's own text.
  static Error from_errno(int err);
  static Error from_code(std::error_code code);

  /// A new error whose message is `message` and whose cause is this error.
  [[nodiscard]] Error context(std::string message) const&;
  [[nodiscard]] Error context(std::string message) &&;

  /// The outermost message, without causes.
  const std::string& message() const { return node_->message; }
  /// The next link, or nullptr at the root.
  const Error* cause() const { return node_->cause ? &*node_->cause : nullptr; }
  /// The operating-system error of the innermost link that carries one (empty when none does).
  std::error_code code() const;
  /// Whether the path does not exist: ENOENT, or ENOTDIR (a folder on the path is a file, so nothing below
  /// it exists; Windows calls both "path not found").
  bool is_not_found() const {
    const auto c = code();
    return c == std::errc::no_such_file_or_directory || c == std::errc::not_a_directory;
  }
  /// Every message, outermost first, joined with ": ".
  std::string chain() const;

 private:
  struct Node {
    std::string message;
    std::error_code code;
    std::shared_ptr<const Error> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

template <class T = void>
using Result = tl::expected<T, Error>;

/// Makes a failed result: `return fail("bad value {}", v);`
template <class... Args>
tl::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
  return tl::unexpected<Error>(Error(fmt::format(format, std::forward<Args>(args)...)));
}
inline tl::unexpected<Error> fail(Error error) { return tl::unexpected<Error>(std::move(error)); }
tl::unexpected<Error> fail_errno(int err);

/// Adds a context text to a failed result and passes a successful one through.
template <class T, class... Args>
Result<T> with_context(Result<T> result, fmt::format_string<Args...> format, Args&&... args) {
  if (result) return result;
  return fail(std::move(result).error().context(fmt::format(format, std::forward<Args>(args)...)));
}

}  // namespace vessiq

template <>
struct fmt::formatter<vessiq::Error> : fmt::formatter<std::string> {
  auto format(const vessiq::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.chain(), ctx);
  }
};

// Early return of a failed result's error; the value of a successful one is dropped.
#define VESSIQ_TRY(expr)                                                \
  do {                                                                  \
    auto&& vessiq_try_result_ = (expr);                                 \
    if (!vessiq_try_result_) return ::vessiq::fail(std::move(vessiq_try_result_).error()); \
  } while (0)

// Declares `decl` from a successful result's value, or returns the failure.
#define VESSIQ_TRY_ASSIGN(decl, expr) VESSIQ_TRY_ASSIGN_IMPL_(decl, expr, VESSIQ_CONCAT_(vessiq_r_, __LINE__), return)
#define VESSIQ_CO_TRY(expr)                                             \
  do {                                                                  \
    auto&& vessiq_try_result_ = (expr);                                 \
    if (!vessiq_try_result_) co_return ::vessiq::fail(std::move(vessiq_try_result_).error()); \
  } while (0)
#define VESSIQ_CO_TRY_ASSIGN(decl, expr) \
  VESSIQ_TRY_ASSIGN_IMPL_(decl, expr, VESSIQ_CONCAT_(vessiq_r_, __LINE__), co_return)

#define VESSIQ_CONCAT_INNER_(a, b) a##b
#define VESSIQ_CONCAT_(a, b) VESSIQ_CONCAT_INNER_(a, b)
#define VESSIQ_TRY_ASSIGN_IMPL_(decl, expr, tmp, ret)     \
  auto tmp = (expr);                                      \
  if (!tmp) ret ::vessiq::fail(std::move(tmp).error());   \
  decl = std::move(tmp).value()
