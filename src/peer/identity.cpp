/*
 * Builds paths inside the state directory and gives the peer a lasting id, taken from its file or
 * made from the clock and random bytes.
 */
#include "peer/identity.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include "platform/fs.hpp"
#include "platform/random.hpp"
#include "util/utf8.hpp"

namespace vessiq::peer {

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
  // Highest of the 48 time bits first, so that ids sort by their millisecond: i = 0 shifts by 40,
  // i = 5 by 0.
  for (int i = 0; i < 6; ++i)
    bytes[i] = static_cast<unsigned char>(ms >> (8 * (5 - i)));
  platform::fill_random(std::span(bytes).subspan(6));
  // Both masks must follow the random fill, which covers bytes 6 to 15; a random 0xab here becomes
  // 0x7b.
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
    // Any text that is not blank is taken as the id, whatever its form.
    if (!trimmed.empty())
      return std::string(trimmed);
  }
  std::string id = new_peer_id();
  VESSIQ_TRY(platform::create_dir_all(dir));
  VESSIQ_TRY_ASSIGN(auto file, platform::File::create(path));
  VESSIQ_TRY(file.write_all(id));
  return id;
}

}  // namespace vessiq::peer
