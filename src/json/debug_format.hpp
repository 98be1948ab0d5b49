#pragma once

// Text renderings shared by error messages and log lines: quoted texts and byte strings in the debug style
// that peers' logs use, bounded quotes of peer input, and the shortest round-trip form of a double.

#include <cstddef>
#include <string>
#include <string_view>

namespace vessiq::json {

/// The most bytes of one piece of peer input (a text, a byte string, a decoder's message about it) that a log
/// line or message quotes; a peer's answer may be 8 MiB.
inline constexpr std::size_t kQuoteLimit = 512;
/// The most bytes of a whole text form built from peer input (a response's, a peer's error text) in a
/// message.
inline constexpr std::size_t kTextLimit = 4096;

/// Appends `text` in double quotes: `"` and `\` get a backslash; tab, CR, LF and NUL become \t, \r, \n, \0;
/// other non-printable characters become \u{hex}. Bytes that are not UTF-8 print as \u{fffd}.
void append_debug_str(std::string& out, std::string_view text);
std::string debug_str(std::string_view text);

/// Appends `bytes` as b"…": printable ASCII as itself, \n \r \t \0 \" \\, every other byte as \xNN.
void append_debug_bytes(std::string& out, std::string_view bytes);

/// `append_debug_str` of at most the first `limit` bytes of `text` (never half a character); a longer text is
/// followed by its whole length: `"abc"… (8388608 bytes)`. A text within the limit prints as without it.
void append_debug_str(std::string& out, std::string_view text, std::size_t limit);
/// `append_debug_bytes` with the same cut: `b"abc"… (8388608 bytes)`.
void append_debug_bytes(std::string& out, std::string_view bytes, std::size_t limit);
/// `text` unquoted, cut the same way: itself within `limit` bytes, else `abc… (8388608 bytes)`; for a peer's
/// text in a log line or message. Characters a log line would not show as themselves are escaped as in a
/// quote (an ESC as \u{1b}, a line feed as \n), so that a peer's text cannot end a line or steer a terminal;
/// `"` and `\` stay as they are (a Windows path reads as itself) and a byte that is not UTF-8 becomes U+FFFD.
std::string bounded_text(std::string_view text, std::size_t limit = kQuoteLimit);

/// The shortest text that reads back as `value`: "1.0", "0.5", "1e20", "1.8446744073709552e19", "-0.0".
/// Non-finite values print as "NaN", "inf" and "-inf".
void append_f64(std::string& out, double value);
std::string format_f64(double value);

}  // namespace vessiq::json
