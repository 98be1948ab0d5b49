#pragma once

// UTF-8 checks and the lossy conversion of raw bytes (file names, frames) into text.

#include <string>
#include <string_view>

namespace vessiq::utf8 {

/// Appends `bytes` to `out` as UTF-8, replacing each maximal invalid subsequence by U+FFFD (the rule of
/// Rust's `String::from_utf8_lossy` and of the Unicode standard's "substitution of maximal subparts").
void append_utf8_lossy(std::string& out, std::string_view bytes);
std::string to_utf8_lossy(std::string_view bytes);
/// Whether `bytes` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid(std::string_view bytes);

}  // namespace vessiq::utf8
