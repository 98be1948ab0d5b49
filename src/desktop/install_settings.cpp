#include "desktop/install_settings.hpp"

#include <algorithm>

#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace vessiq::desktop {

namespace {

constexpr std::size_t kMaxPlayerNameChars = 24;

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// The text without Unicode white space at either end.
std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto len = utf8::char_length(text, begin);
    if (!is_white_space(utf8::decode_char(text, begin, len)))
      break;
    begin += len;
  }
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    const auto len = utf8::char_length(text, i);
    i += len;
    if (!is_white_space(utf8::decode_char(text, i - len, len)))
      end = i;
  }
  return text.substr(begin, end - begin);
}

}  // namespace

std::string normalize_language_code(std::string_view language) {
  const std::string code = ascii::lowered(trim(language));
  return code == "de" ? "de" : "en";
}

std::string sanitize_player_name(std::string_view name) {
  const std::string_view trimmed = trim(name);
  std::string kept;
  std::size_t count = 0;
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
