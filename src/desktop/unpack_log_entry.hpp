#pragma once

// One archive extraction as the extraction log keeps it, the log's bound, the layout of "unpack-logs.json"
// and the cleaning of captured program output into plain lines.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "util/error.hpp"

namespace vessiq::desktop {

/// The most entries the extraction log keeps, in memory and in its file.
inline constexpr std::size_t MAX_UNPACK_LOG_ENTRIES = 20;

struct UnpackLogEntry {
  std::string archive;
  std::string destination;
  std::optional<std::int32_t> status_code;  // none when the program did not run or gave no code
  std::string stdout_text;                  // key "stdout"
  std::string stderr_text;                  // key "stderr"
  std::uint64_t started_at_ms = 0;
  std::uint64_t finished_at_ms = 0;
  bool success = false;

  bool operator==(const UnpackLogEntry&) const = default;
};

/// Plain text lines from captured output: a backspace removes the line's last character, a carriage return
/// starts the line again (before a line feed it ends the line), other control characters but tab and line
/// feed are dropped. Idempotent.
std::string normalize_tool_output(std::string_view text);

/// `normalize_tool_output` over the entry's two output texts.
void normalize_log_entry_output(UnpackLogEntry& entry);

/// The list as "unpack-logs.json" holds it: a two-space pretty JSON array, keys in field order, no line
/// break at the end. Fails only for text that is not UTF-8.
Result<std::string> unpack_logs_to_json(const std::vector<UnpackLogEntry>& entries);

/// Reads the file's array. Every key but `status_code` is required; a repeated key is an error; other keys
/// are ignored.
json::ParseResult<std::vector<UnpackLogEntry>> unpack_logs_from_json(std::string_view text);

/// One entry as a page's JSON value has it (the same keys and order).
void write_json(json::Writer& writer, const UnpackLogEntry& entry);

}  // namespace vessiq::desktop
