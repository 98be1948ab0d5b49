#pragma once
#include "peer/internal.hpp"

// The rule for every relative path a peer sends.

#include <filesystem>
#include <string_view>

#include "util/error.hpp"

namespace vessiq::peer {

namespace fs = std::filesystem;

/// Checks a relative path sent by a peer (either separator) and returns the absolute path below `base` that
/// it names. Windows rules apply whatever the host: drives, UNC and verbatim prefixes, roots and ".." are
/// refused; links that lead out of the base are refused.
Result<fs::path> validate_relative_path(const fs::path& base, std::string_view relative);

}  // namespace vessiq::peer
