/*
 * Judges the bytes of a name without touching the disk; whether the entry is a folder is the
 * caller's check.
 */
#include "peer/library/names.hpp"

#include "peer/game_folder.hpp"
#include "util/utf8.hpp"

namespace vessiq::peer::library {

bool is_game_folder_name(std::string_view name) {
  return utf8::is_valid(name) && name != game_folder::kLegacyStateDir;
}

bool is_shareable_name(std::string_view name) {
  return name.find('\\') == std::string_view::npos;
}

}  // namespace vessiq::peer::library
