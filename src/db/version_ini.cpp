/*
 * Reads the version sentinel of a game folder and checks its shape, keeping an absent file,
 * malformed content and a failed read apart.
 */
#include "db/version_ini.hpp"

#include "log/log.hpp"
#include "platform/fs.hpp"
#include "util/utf8.hpp"

namespace vessiq::db {

Result<std::optional<std::string>> read_version_ini(const std::filesystem::path& game_folder) {
  const auto path = game_folder / "version.ini";
  if (!platform::stat(path))
    return std::optional<std::string>();
  VESSIQ_TRY_ASSIGN(const std::string content, platform::read_utf8_file(path));
  const std::string_view trimmed = utf8::trim_white_space(content);
  // "20240131" passes; "2024-01-31" has ten characters and fails. Only the digits are checked, not
  // whether they form a date.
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
