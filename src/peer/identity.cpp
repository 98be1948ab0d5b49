#include "peer/identity.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "json/debug_format.hpp"
#include "platform/fs.hpp"
#include "platform/win_path.hpp"
#include "util/utf8.hpp"

namespace vessiq::peer {

namespace {

// Whole-component prefix test: "games" contains "games/x" but not "games2".
bool starts_with_path(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty())
      continue;  // a trailing separator of the base
    if (p == path.end() || *p != *b)
      return false;
  }
  return true;
}

}  // namespace

fs::path state_dir(const fs::path& dir) {
  return dir;
}

fs::path setup_done_path(const fs::path& state_dir, std::string_view game_id) {
  return state_dir / "games" / game_id / "setup_done";
}

std::string new_peer_id() {
  std::array<unsigned char, 16> bytes{};
  const auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::system_clock::now().time_since_epoch())
                                                 .count());
  for (int i = 0; i < 6; ++i)
    bytes[i] = static_cast<unsigned char>(ms >> (8 * (5 - i)));
  std::size_t got = 0;
  while (got < 10) {
    const ssize_t n = ::getrandom(bytes.data() + 6 + got, 10 - got, 0);
    if (n > 0)
      got += static_cast<std::size_t>(n);
  }
  bytes[6] = static_cast<unsigned char>(0x70 | (bytes[6] & 0x0f));  // version 7
  bytes[8] = static_cast<unsigned char>(0x80 | (bytes[8] & 0x3f));  // RFC 9562 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (const auto b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

Result<std::string> load_or_create_peer_id(const fs::path& dir) {
  const auto path = dir / "peer_id";
  if (auto text = platform::read_utf8_file(path)) {
    const auto trimmed = utf8::trim_white_space(*text);
    if (!trimmed.empty())
      return std::string(trimmed);
  }
  std::string id = new_peer_id();
  VESSIQ_TRY(platform::create_dir_all(dir));
  VESSIQ_TRY_ASSIGN(auto file, platform::File::create(path));
  VESSIQ_TRY(file.write_all(id));
  return id;
}

Result<fs::path> validate_relative_path(const fs::path& base_dir, std::string_view relative) {
  using platform::winpath::ComponentKind;
  if (!base_dir.is_absolute())
    return fail("Base directory must be absolute: {}", base_dir.string());
  const fs::path base = platform::canonicalize(base_dir).value_or(base_dir);
  if (relative.empty())
    return fail("Relative path cannot be empty");
  if (relative.find('\0') != std::string_view::npos)
    return fail("Path contains null byte");
  const std::string text = platform::winpath::to_forward_slashes(relative);
  if (text.starts_with("//"))
    return fail("UNC paths are not allowed: {}", json::bounded_text(relative));
  if (text.find(":/") != std::string::npos)
    return fail("Path contains drive letter: {}", json::bounded_text(relative));
  if (platform::winpath::is_absolute(text))
    return fail("Path must be relative, not absolute: {}", json::bounded_text(relative));

  fs::path result = base;
  for (const auto& part : platform::winpath::components(text)) {
    switch (part.kind) {
      case ComponentKind::Prefix:
      case ComponentKind::RootDir:
        return fail("Path is not relative: {}", json::bounded_text(relative));
      case ComponentKind::CurDir:
        continue;
      case ComponentKind::ParentDir:
        return fail("Path attempts to escape base directory: {}", json::bounded_text(relative));
      case ComponentKind::Normal:
        break;
    }
    result /= std::string(part.text);
    const auto status = platform::lstat(result);
    if (!status || status->type != platform::FileType::Symlink)
      continue;
    auto target = platform::canonicalize(result);
    if (!target)
      return fail(target.error().context(fmt::format("Failed to canonicalize symlink {}", result.string())));
    if (!starts_with_path(*target, base)) {
      return fail("Path validation failed: {} escapes the base directory", json::bounded_text(relative));
    }
    result = std::move(*target);
  }
  if (!starts_with_path(result, base))
    return fail("Path validation failed: {} escapes the base directory", json::bounded_text(relative));
  return result;
}

}  // namespace vessiq::peer
