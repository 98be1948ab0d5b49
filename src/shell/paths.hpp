#pragma once

// The shell's path service: the application data folder and the resource folder.

#include <filesystem>
#include <optional>
#include <string>

#include "util/error.hpp"

namespace vessiq::shell {

class PathService {
 public:
  /// `identifier` names the data folder; `resource_dir` replaces the executable's folder (tests).
  explicit PathService(std::string identifier,
                       std::optional<std::filesystem::path> resource_dir = std::nullopt)
      : identifier_(std::move(identifier)), resource_override_(std::move(resource_dir)) {}

  /// `$XDG_DATA_HOME` (when set to an absolute path) or `~/.local/share`, joined with the identifier.
  Result<std::filesystem::path> app_data_dir() const;
  /// The folder of the running executable, unless overridden.
  Result<std::filesystem::path> resource_dir() const;
  /// A program shipped beside the executable ("unrar").
  Result<std::filesystem::path> sidecar(std::string_view name) const;

 private:
  std::string identifier_;
  std::optional<std::filesystem::path> resource_override_;
};

}  // namespace vessiq::shell
