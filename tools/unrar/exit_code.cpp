#include "exit_code.hpp"

#include <cstring>
#include <system_error>

namespace vessiq::unrar {

namespace {

class ExitCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "unrar"; }
  std::string message(int code) const override { return fmt::format("exit code {}", code); }
};

const ExitCategory& exit_category() {
  static const ExitCategory category;
  return category;
}

}  // namespace

Error make_error(ExitCode code, std::string message) {
  return Error(std::move(message), std::error_code(int(code), exit_category()));
}

Error make_os_error(ExitCode code, std::string_view what, int err) {
  return make_error(code, fmt::format("{}: {}", what, std::strerror(err)));
}

ExitCode exit_code_of(const Error& error) {
  const auto code = error.code();
  return code.category() == exit_category() ? ExitCode(code.value()) : ExitCode::Fatal;
}

}  // namespace vessiq::unrar
