/*
 * Keeps the extraction log in memory and mirrors it to disk. A new entry is cleaned, appended
 * under the write lock and copied with a number; the file is then written from that copy without
 * holding the list's lock. Since writes may finish out of order, the numbers decide which copy may
 * reach the disk.
 */
#include "desktop/unpack_log.hpp"

#include "desktop/page_contract.hpp"
#include "log/log.hpp"
#include "platform/fs.hpp"
#include "util/utf8.hpp"

namespace vessiq::desktop {

namespace {

constexpr std::string_view kTarget = "vessiq_desktop";

// The oldest entries are at the front: with 23 entries and a bound of 20 the first three are
// erased.
void keep_newest(std::vector<UnpackLogEntry>& entries) {
  if (entries.size() > MAX_UNPACK_LOG_ENTRIES)
    entries.erase(entries.begin(), entries.end() - MAX_UNPACK_LOG_ENTRIES);
}

// Writes one numbered copy of the list unless a newer copy is on disk already; one writer at a time.
Result<void> write_copy(UnpackLogFile& file, const std::filesystem::path& path, std::uint64_t copy,
                        const std::string& text) {
  std::lock_guard lock(file.mutex);
  // If copies 5 and 6 race and 6 is written first, 5 finds 5 <= 6 and returns success without
  // touching the file.
  if (copy <= file.written_copy)
    return {};
  VESSIQ_TRY(platform::write_atomic(path, text));
  // Raised only after a successful write, so a failed copy does not block another one.
  file.written_copy = copy;
  return {};
}

}  // namespace

std::vector<UnpackLogEntry> load_unpack_logs(const std::filesystem::path& file) {
  auto text = platform::read_file(file);
  if (!text) {
    if (!text.error().is_not_found())
      log::warn(kTarget, "Failed to read unpack logs from {}: {}", file.string(), text.error());
    return {};
  }
  if (!utf8::is_valid(*text)) {
    log::warn(kTarget, "Failed to read unpack logs from {}: stream did not contain valid UTF-8",
              file.string());
    return {};
  }
  auto entries = unpack_logs_from_json(*text);
  if (!entries) {
    log::warn(kTarget, "Failed to parse unpack logs from {}: {}", file.string(), entries.error().text());
    return {};
  }
  // Text that is already clean comes through unchanged, so loading the same file repeatedly is
  // harmless.
  for (auto& entry : *entries)
    normalize_log_entry_output(entry);
  keep_newest(*entries);
  return std::move(*entries);
}

rt::Task<void> record_unpack_log(AppHandle app, UnpackLogEntry entry) {
  normalize_log_entry_output(entry);
  std::vector<UnpackLogEntry> copy;
  std::uint64_t copy_number = 0;
  {
    auto logs = co_await app.state.unpack_logs->write();
    logs->push_back(std::move(entry));
    keep_newest(*logs);
    copy = *logs;
    // Numbered while the write lock is still held, so a higher number always means a later list.
    copy_number = ++app.services->unpack_log_file->next_copy;
  }
  if (const auto* dir = app.state.app_state_dir.get(); dir == nullptr) {
    log::warn(kTarget, "Cannot persist unpack logs before app state directory is initialized");
  } else {
    const auto path = *dir / kUnpackLogsFile;
    if (auto text = unpack_logs_to_json(copy); !text) {
      log::warn(kTarget, "Failed to serialize unpack logs for {}: {}", path.string(), text.error());
    } else {
      // The closure holds its own shared pointer and its own text, and runs on a blocking thread
      // because `write_copy` waits for a mutex and the disk.
      auto file = app.services->unpack_log_file;
      auto write = [file, path, copy_number, text = std::move(*text)] {
        return write_copy(*file, path, copy_number, text);
      };
      auto written = co_await rt::spawn_blocking(std::move(write));
      if (!written)
        log::warn(kTarget, "Failed to persist unpack logs to {}: {}", path.string(), written.error());
    }
  }
  // The payload is null: the event only says that the list changed. It is sent even when nothing
  // was saved, since the list in memory did change.
  constexpr std::string_view event = page::events::unpack_logs_updated;
  if (auto emitted = app.emit(std::string(event), json::Value()); !emitted)
    log::warn(kTarget, "Failed to emit {} event: {}", event, emitted.error());
}

rt::Task<std::vector<UnpackLogEntry>> get_unpack_logs(AppHandle app) {
  auto logs = co_await app.state.unpack_logs->read();
  co_return *logs;
}

}  // namespace vessiq::desktop
