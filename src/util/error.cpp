/*
 * Builds and reads chains of error links, each an immutable node held by a shared pointer, so that
 * copies are cheap and adding context leaves the wrapped link unchanged.
 */
#include "util/error.hpp"

#include <cstring>

namespace vessiq {

Error::Error(std::string message, std::error_code code)
    : node_(std::make_shared<const Node>(Node{std::move(message), code, nullptr})) {}

Error Error::from_errno(int err) { return from_code(std::error_code(err, std::generic_category())); }

Error Error::from_code(std::error_code code) {
  // On POSIX both categories hold errno values, so `strerror` can name them; other categories
  // supply their own text.
  std::string text = code.category() == std::generic_category() || code.category() == std::system_category()
                         ? std::string(std::strerror(code.value()))
                         : code.message();
  return Error(std::move(text), code);
}

Error Error::context(std::string message) const& { return Error(*this).context(std::move(message)); }

// Moves this error into the cause, which leaves it without a node: it must not be read afterwards.
Error Error::context(std::string message) && {
  auto cause = std::make_shared<const Error>(std::move(*this));
  return Error(std::make_shared<const Node>(Node{std::move(message), {}, std::move(cause)}));
}

std::error_code Error::code() const {
  std::error_code found;
  // The walk goes on to the root and deeper codes overwrite outer ones, so ENOENT below a link
  // with EIO gives ENOENT.
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->node_->code) found = e->node_->code;
  }
  return found;
}

std::string Error::chain() const {
  std::string out = message();
  for (const Error* e = cause(); e != nullptr; e = e->cause()) {
    out += ": ";
    out += e->message();
  }
  return out;
}

tl::unexpected<Error> fail_errno(int err) { return fail(Error::from_errno(err)); }

}  // namespace vessiq
