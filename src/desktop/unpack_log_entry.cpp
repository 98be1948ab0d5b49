/*
 * Converts extraction log entries to and from JSON and reduces captured program output to the text
 * a reader would finally see. Reading and writing share one set of keys: the order in `kFields`
 * gives the field numbers that `read_entry` switches on, and `write_json` emits the same names in
 * the same order. A change to a field must therefore be made in all three places.
 */
#include "desktop/unpack_log_entry.hpp"

#include <array>
#include <limits>

#include "json/writer.hpp"
#include "util/utf8.hpp"

namespace vessiq::desktop {

namespace {

constexpr std::array<std::string_view, 8> kFields = {"archive", "destination",   "status_code",    "stdout",
                                                     "stderr",  "started_at_ms", "finished_at_ms", "success"};
// Bit 2 stands for index 2 of `kFields`, `status_code`, the one key that may be missing.
constexpr json::StructInfo kEntryInfo{"struct UnpackLogEntry", "struct UnpackLogEntry with 8 elements",
                                      kFields, std::uint64_t{1} << 2};

// Tab, line feed, carriage return and backspace fall in this range too, so the caller must deal
// with them before asking.
bool is_dropped_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

UnpackLogEntry read_entry(json::Reader& r) {
  UnpackLogEntry e;
  r.read_struct(kEntryInfo, [&e](json::Reader& in, std::size_t field) {
    switch (field) {
      case 0:
        e.archive = in.read_string();
        break;
      case 1:
        e.destination = in.read_string();
        break;
      case 2:
        e.status_code = in.read_optional([](json::Reader& v) {
          // Read as 64 bits and then checked, so 3000000000 is reported as an error instead of
          // being cut down to a wrong code.
          const std::int64_t code = v.read_i64();
          if (code < std::numeric_limits<std::int32_t>::min() ||
              code > std::numeric_limits<std::int32_t>::max())
            throw v.error("invalid value: integer `" + std::to_string(code) + "`, expected i32");
          return static_cast<std::int32_t>(code);
        });
        break;
      case 3:
        e.stdout_text = in.read_string();
        break;
      case 4:
        e.stderr_text = in.read_string();
        break;
      case 5:
        e.started_at_ms = in.read_u64();
        break;
      case 6:
        e.finished_at_ms = in.read_u64();
        break;
      default:
        e.success = in.read_bool();
    }
  });
  return e;
}

}  // namespace

// Builds one line at a time and moves it to the result only when it ends, so backspaces and
// carriage returns can still change it. For example "10%\r20%\b!\n" becomes "20!\n": the return
// discards "10%", and the backspace removes the second "%".
std::string normalize_tool_output(std::string_view text) {
  std::string result;
  std::string line;
  std::vector<std::size_t> starts;  // where each character of `line` begins
  auto end_line = [&] {
    result += line;
    result += '\n';
    line.clear();
    starts.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = utf8::char_length(text, i);
    const char32_t c = utf8::decode_char(text, i, len);
    if (c == U'\b') {
      // Cuts back to where the last character began, so a character of several bytes goes as a
      // whole. On an empty line nothing happens: a finished line is not reopened.
      if (!starts.empty()) {
        line.resize(starts.back());
        starts.pop_back();
      }
    } else if (c == U'\n') {
      end_line();
    } else if (c == U'\r') {
      // Steps over the line feed as well, so the pair ends one line, not two. A lone return drops
      // the whole line, even if the text after it is shorter.
      if (i + 1 < text.size() && text[i + 1] == '\n') {
        ++i;
        end_line();
      } else {
        line.clear();
        starts.clear();
      }
    } else if (c == U'\t' || !is_dropped_control(c)) {
      starts.push_back(line.size());
      line.append(text.substr(i, len));
    }
    i += len;
  }
  // A last line without a line feed is kept without one.
  result += line;
  return result;
}

void normalize_log_entry_output(UnpackLogEntry& entry) {
  entry.stdout_text = normalize_tool_output(entry.stdout_text);
  entry.stderr_text = normalize_tool_output(entry.stderr_text);
}

void write_json(json::Writer& w, const UnpackLogEntry& e) {
  w.begin_object();
  w.key("archive");
  w.string(e.archive);
  w.key("destination");
  w.string(e.destination);
  w.key("status_code");
  // A missing code is written as null, which `read_entry` accepts; negative and other codes go
  // through the signed and unsigned writer calls.
  if (!e.status_code)
    w.null();
  else if (*e.status_code < 0)
    w.int64(*e.status_code);
  else
    w.uint(static_cast<std::uint64_t>(*e.status_code));
  w.key("stdout");
  w.string(e.stdout_text);
  w.key("stderr");
  w.string(e.stderr_text);
  w.key("started_at_ms");
  w.uint(e.started_at_ms);
  w.key("finished_at_ms");
  w.uint(e.finished_at_ms);
  w.key("success");
  w.boolean(e.success);
  w.end_object();
}

Result<std::string> unpack_logs_to_json(const std::vector<UnpackLogEntry>& entries) {
  std::string out;
  json::Writer w(out, json::Style::Pretty);
  w.begin_array();
  for (const auto& entry : entries)
    write_json(w, entry);
  w.end_array();
  // The writer remembers a failure instead of returning it from each call, so one check after the
  // array is enough, and partial text is not returned.
  if (!w.ok())
    return fail("{}", w.failure());
  return out;
}

json::ParseResult<std::vector<UnpackLogEntry>> unpack_logs_from_json(std::string_view text) {
  return json::decode(text,
                      [](json::Reader& r) { return r.read_vec<UnpackLogEntry>(read_entry, "a sequence"); });
}

}  // namespace vessiq::desktop
