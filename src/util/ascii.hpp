#pragma once

// ASCII letter case, the only case folding the launcher does: names from Windows peers compare without
// regard to the case of 'A'..'Z', and every other byte (UTF-8 included) compares as it is.

#include <algorithm>
#include <string>
#include <string_view>

namespace vessiq::ascii {

/// `c` with 'A'..'Z' in lower case; any other byte unchanged.
constexpr char to_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

/// `text` with every ASCII letter in lower case.
inline std::string lowered(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), to_lower);
  return out;
}

/// Whether `a` and `b` are equal but for the case of ASCII letters.
constexpr bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return to_lower(x) == to_lower(y); });
}

}  // namespace vessiq::ascii
