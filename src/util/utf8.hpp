#pragma once

// UTF-8: the one decoder of the tree (well-formedness, code points, the lossy conversion of raw bytes such as
// file names and frames into text) and the trimming of Unicode white space.

#include <cstddef>
#include <string>
#include <string_view>

namespace vessiq::utf8 {

/// The sequence at the front of some bytes. A well-formed one (no overlong form, no surrogate, nothing above
/// U+10FFFF) is `valid` and 1 to 4 bytes long; a malformed one is its maximal subpart, at least one byte: the
/// bytes that one U+FFFD replaces (the Unicode standard's "substitution of maximal subparts").
struct Sequence {
  std::size_t length;
  bool valid;
};

/// The sequence that starts `bytes`, which must not be empty.
Sequence next_sequence(std::string_view bytes);
/// The code point of a valid sequence (`bytes` starts with it).
char32_t code_point(std::string_view bytes);

/// Whether `bytes` is well-formed UTF-8.
bool is_valid(std::string_view bytes);
/// Appends `bytes` to `out` as UTF-8, replacing each maximal invalid subpart by U+FFFD (the rule of Rust's
/// `String::from_utf8_lossy`).
void append_utf8_lossy(std::string& out, std::string_view bytes);
std::string to_utf8_lossy(std::string_view bytes);

/// Whether a code point has the Unicode White_Space property.
bool is_white_space(char32_t c);
/// `text` without its leading and trailing White_Space characters (bytes that are not UTF-8 are no white
/// space).
std::string_view trim_white_space(std::string_view text);

/// The length in bytes of the character that starts at `text[pos]` in well-formed UTF-8 (1 for a byte that
/// starts no sequence), never past the end.
std::size_t char_length(std::string_view text, std::size_t pos);
/// The Unicode scalar value of the character of `char_length` bytes at `text[pos]`; U+FFFD for a malformed
/// one.
char32_t decode_char(std::string_view text, std::size_t pos, std::size_t length);

}  // namespace vessiq::utf8
