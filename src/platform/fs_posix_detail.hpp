#pragma once

// Internals of the POSIX file backend that its tests reach directly.

#include <optional>

#include "platform/fs.hpp"

namespace vessiq::platform::detail {

/// The type of the entry `name` of the folder open as `dir_fd`, from the listing's `d_type`; when the file
/// system leaves that unknown, from `fstatat` without following a link. None when the entry vanished since
/// the listing; any other failure of `fstatat` is returned.
Result<std::optional<FileType>> entry_type(int dir_fd, const char* name, unsigned char d_type);

}  // namespace vessiq::platform::detail
