#pragma once

// The two values that the page sends with every install, update, run or server start, cleaned before they
// reach a game: the player name and the language. Pure functions; characters are Unicode scalar values.

#include <string>
#include <string_view>

namespace vessiq::desktop {

/// The settings that an install writes into the game: "account_name.txt" and "language.txt".
struct InstallSettings {
  std::string player_name;    // 1 to 24 characters
  std::string language_word;  // "german" or "english"

  bool operator==(const InstallSettings&) const = default;
};

/// "de" when the text, trimmed of white space and with A-Z lower-cased, is exactly "de"; else "en".
std::string normalize_language_code(std::string_view language);

/// The name trimmed of Unicode white space, without control characters, `"` and `%`, cut to 24 characters;
/// "Commander" when nothing is left.
std::string sanitize_player_name(std::string_view name);

/// The settings of one install or update: the cleaned name and "german" for the code "de", else "english".
InstallSettings build_install_settings(std::string_view language, std::string_view name);

}  // namespace vessiq::desktop
