#pragma once

// What a path names, links followed; a path whose metadata cannot be read names nothing.

#include <filesystem>

#include "platform/fs.hpp"

namespace vessiq::desktop {

inline bool names_anything(const std::filesystem::path& path) {
  return platform::stat(path).has_value();
}

inline bool names_directory(const std::filesystem::path& path) {
  auto status = platform::stat(path);
  return status && status->type == platform::FileType::Directory;
}

inline bool names_regular_file(const std::filesystem::path& path) {
  auto status = platform::stat(path);
  return status && status->type == platform::FileType::Regular;
}

}  // namespace vessiq::desktop
