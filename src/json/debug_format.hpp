#pragma once

// Text renderings shared by error messages and log lines: quoted texts and byte strings in the debug style
// that peers' logs use, and the shortest round-trip form of a double.

#include <string>
#include <string_view>

namespace vessiq::json {

/// Appends `text` in double quotes: `"` and `\` get a backslash; tab, CR, LF and NUL become \t, \r, \n, \0;
/// other non-printable characters become \u{hex}. Bytes that are not UTF-8 print as \u{fffd}.
void append_debug_str(std::string& out, std::string_view text);
std::string debug_str(std::string_view text);

/// Appends `bytes` as b"…": printable ASCII as itself, \n \r \t \0 \" \\, every other byte as \xNN.
void append_debug_bytes(std::string& out, std::string_view bytes);

/// The shortest text that reads back as `value`: "1.0", "0.5", "1e20", "1.8446744073709552e19", "-0.0".
/// Non-finite values print as "NaN", "inf" and "-inf".
void append_f64(std::string& out, double value);
std::string format_f64(double value);

}  // namespace vessiq::json
