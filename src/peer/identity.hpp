#pragma once
#include "peer/internal.hpp"

// The state directory's own files, the peer identity, and the check of paths that peers send.

#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace vessiq::peer {

namespace fs = std::filesystem;

/// The state directory as handed in, as an owned path.
fs::path state_dir(const fs::path& dir);
/// <state dir>/games/<game id>/setup_done; touches no file.
fs::path setup_done_path(const fs::path& state_dir, std::string_view game_id);

/// A new UUID version 7 as 32 lowercase hexadecimal digits (the 13th is always "7").
std::string new_peer_id();
/// The id stored in "peer_id", trimmed; a missing, unreadable or blank file gets a new id written in its
/// place.
Result<std::string> load_or_create_peer_id(const fs::path& state_dir);

/// Checks a relative path sent by a peer (either separator) and returns the absolute path below `base` that
/// it names. Windows rules apply whatever the host: drives, UNC and verbatim prefixes, roots and ".." are
/// refused; links that lead out of the base are refused.
Result<fs::path> validate_relative_path(const fs::path& base, std::string_view relative);

}  // namespace vessiq::peer
