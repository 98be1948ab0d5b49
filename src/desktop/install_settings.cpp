/*
 * Cleans the language and the player name from the page and turns them into the settings that an
 * install writes. Unusable input never fails: each value falls back to a default.
 */
#include "desktop/install_settings.hpp"

#include <algorithm>

#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace vessiq::desktop {

namespace {

constexpr std::size_t kMaxPlayerNameChars = 24;

bool is_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

}  // namespace

std::string normalize_language_code(std::string_view language) {
  // " DE " gives "de", but "de-DE" gives "en", since the whole text must match.
  const std::string code = ascii::lowered(utf8::trim_white_space(language));
  return code == "de" ? "de" : "en";
}

std::string sanitize_player_name(std::string_view name) {
  const std::string_view trimmed = utf8::trim_white_space(name);
  std::string kept;
  std::size_t count = 0;
  // The limit counts kept characters, not bytes, and dropped ones use none of it: A"B%C gives
  // "ABC" with a count of 3.
  for (std::size_t i = 0; i < trimmed.size() && count < kMaxPlayerNameChars;) {
    const auto len = utf8::char_length(trimmed, i);
    const char32_t c = utf8::decode_char(trimmed, i, len);
    if (!is_control(c) && c != U'"' && c != U'%') {
      kept.append(trimmed.substr(i, len));
      ++count;
    }
    i += len;
  }
  return kept.empty() ? "Commander" : kept;
}

InstallSettings build_install_settings(std::string_view language, std::string_view name) {
  return InstallSettings{sanitize_player_name(name),
                         normalize_language_code(language) == "de" ? "german" : "english"};
}

}  // namespace vessiq::desktop
