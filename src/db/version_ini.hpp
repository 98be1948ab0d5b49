#pragma once

// The "version.ini" sentinel at the root of a game folder: eight ASCII digits, white space around them
// allowed.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace vessiq::db {

/// The version in `game_folder`/version.ini: the eight digits; none when the file is absent or malformed (a
/// malformed one is logged as a warning, target `vessiq_db::db`); a failure when it exists but cannot be read
/// or is not UTF-8.
Result<std::optional<std::string>> read_version_ini(const std::filesystem::path& game_folder);

}  // namespace vessiq::db
