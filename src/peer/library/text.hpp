#pragma once

// Text helpers for names that come from the file system as raw bytes.

#include <string>
#include <string_view>

namespace vessiq::peer::library {

/// Appends `bytes` to `out` as UTF-8, replacing each maximal invalid subsequence by U+FFFD (the rule of
/// Rust's `String::from_utf8_lossy` and of the Unicode standard's "substitution of maximal subparts").
void append_utf8_lossy(std::string& out, std::string_view bytes);
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace vessiq::peer::library
