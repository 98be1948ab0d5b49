#pragma once

// Internals shared by the reader's units.

namespace vessiq::json::detail {

inline bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

}  // namespace vessiq::json::detail
