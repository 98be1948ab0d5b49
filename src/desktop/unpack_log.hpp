#pragma once

// The extraction log: the last extractions with the program's output, in memory (`unpack_logs`), in
// "unpack-logs.json" in the application state directory, and on the page's log window, which reads it with
// `get_unpack_logs` and again on every "unpack-logs-updated". Log target `vessiq_desktop`.

#include <filesystem>
#include <vector>

#include "desktop/app_handle.hpp"
#include "desktop/unpack_log_entry.hpp"

namespace vessiq::desktop {

inline constexpr const char* kUnpackLogsFile = "unpack-logs.json";

/// The stored list: empty and silent when the file is missing; empty with the warning "Failed to read unpack
/// logs from {}: {}" or "Failed to parse unpack logs from {}: {}" when it is unreadable or broken (one bad
/// entry spoils the file); otherwise its last `MAX_UNPACK_LOG_ENTRIES` entries, normalised. Blocks.
std::vector<UnpackLogEntry> load_unpack_logs(const std::filesystem::path& file);

/// Appends the entry (the oldest beyond the bound go), writes the whole list to the file atomically once the
/// state directory is known, and emits "unpack-logs-updated" in every case. Never fails its caller: problems
/// are warnings.
rt::Task<void> record_unpack_log(AppHandle app, UnpackLogEntry entry);

/// The list, oldest first.
rt::Task<std::vector<UnpackLogEntry>> get_unpack_logs(AppHandle app);

}  // namespace vessiq::desktop
