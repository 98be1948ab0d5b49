#include "db/version_ini.hpp"

#include <cstdint>

#include "json/reader.hpp"
#include "log/log.hpp"
#include "platform/fs.hpp"

namespace vessiq::db {
namespace {

bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the code point starting at `i` of valid UTF-8 and returns its length.
std::size_t decode_at(std::string_view s, std::size_t i, std::uint32_t& c) {
  const auto b = static_cast<unsigned char>(s[i]);
  const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  c = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
  for (std::size_t k = 1; k < len; ++k)
    c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return len;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t start = 0;
  std::size_t end = 0;  // one past the last non-white-space code point
  bool seen = false;
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t c;
    const std::size_t len = decode_at(text, i, c);
    if (!is_white_space(c)) {
      if (!seen)
        start = i;
      seen = true;
      end = i + len;
    }
    i += len;
  }
  return seen ? text.substr(start, end - start) : std::string_view();
}

Result<std::optional<std::string>> read_version_ini(const std::filesystem::path& game_folder) {
  const auto path = game_folder / "version.ini";
  if (!platform::stat(path))
    return std::optional<std::string>();
  VESSIQ_TRY_ASSIGN(const std::string content, platform::read_file(path));
  if (!json::is_valid_utf8(content))
    return fail("stream did not contain valid UTF-8");
  const std::string_view trimmed = trim_unicode_whitespace(content);
  bool digits = trimmed.size() == 8;
  for (const char c : trimmed)
    digits = digits && c >= '0' && c <= '9';
  if (!digits) {
    log::warn("vessiq_db::db", "Invalid version format in {}: {}", path.string(), trimmed);
    return std::optional<std::string>();
  }
  return std::optional<std::string>(std::string(trimmed));
}

}  // namespace vessiq::db
