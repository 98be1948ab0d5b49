#pragma once

// UTF-8 checks and the lossy conversion of raw bytes (file names, frames) into text.

#include <cstddef>
#include <string>
#include <string_view>

namespace vessiq::utf8 {

/// Appends `bytes` to `out` as UTF-8, replacing each maximal invalid subsequence by U+FFFD (the rule of
/// Rust's `String::from_utf8_lossy` and of the Unicode standard's "substitution of maximal subparts").
void append_utf8_lossy(std::string& out, std::string_view bytes);
std::string to_utf8_lossy(std::string_view bytes);
/// Whether `bytes` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid(std::string_view bytes);

/// The length in bytes of the character that starts at `text[pos]` in well-formed UTF-8 (1 for a byte that
/// starts no sequence), never past the end.
std::size_t char_length(std::string_view text, std::size_t pos);
/// The Unicode scalar value of the character of `char_length` bytes at `text[pos]`; U+FFFD for a malformed
/// one.
char32_t decode_char(std::string_view text, std::size_t pos, std::size_t length);

}  // namespace vessiq::utf8
