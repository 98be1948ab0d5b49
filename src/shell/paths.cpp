/*
 * Works out folders from the environment and the running executable on each call, without creating
 * them or checking that they exist.
 */
#include "shell/paths.hpp"

#include <cstdlib>
#include <system_error>

namespace vessiq::shell {

Result<std::filesystem::path> PathService::app_data_dir() const {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative or empty value is skipped like an unset one. With HOME=/h and the identifier `app`,
  // the result is then /h/.local/share/app.
  if (xdg != nullptr && xdg[0] == '/')
    return std::filesystem::path(xdg) / identifier_;
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/')
    return fail("cannot determine the application data folder: neither XDG_DATA_HOME nor HOME is set");
  return std::filesystem::path(home) / ".local" / "share" / identifier_;
}

Result<std::filesystem::path> PathService::resource_dir() const {
  if (resource_override_)
    return *resource_override_;
  std::error_code ec;
  // The link names the running program; passing `ec` turns a failure into a returned error instead
  // of an exception.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec)
    return fail(Error::from_code(ec).context("cannot find the executable's folder"));
  return exe.parent_path();
}

Result<std::filesystem::path> PathService::sidecar(std::string_view name) const {
  VESSIQ_TRY_ASSIGN(auto dir, resource_dir());
  return dir / std::string(name);
}

}  // namespace vessiq::shell
