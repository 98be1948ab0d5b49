#pragma once
#include "peer/internal.hpp"

// The state directory's own files and the peer identity.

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

}  // namespace vessiq::peer
