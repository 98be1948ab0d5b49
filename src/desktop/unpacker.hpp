#pragma once

// The backend's `Unpacker`: each archive is extracted by the `unrar` program beside the launcher, called with
// exactly "x", the canonical archive, "-y", "-o" and the canonical destination with a trailing separator.
// Every call that gets as far as preparing the program leaves one entry in the extraction log. Log target
// `vessiq_desktop`.

#include <filesystem>
#include <string>

#include "desktop/app_handle.hpp"
#include "peer/face/peer.hpp"
#include "platform/process.hpp"

namespace vessiq::desktop {

class SidecarUnpacker final : public peer::install::Unpacker {
 public:
  explicit SidecarUnpacker(AppHandle app) : app_(std::move(app)) {}
  rt::Task<Result<void>> unpack(std::filesystem::path archive, std::filesystem::path destination) override;

 private:
  AppHandle app_;
};

/// Runs `program` on one archive, a regular file, and records the entry; fails with "unrar failed with status
/// {}: {}" when it does not exit with 0 or runs longer than the archive's size allows (`ExtractionTime`), or
/// with the message of the step that failed before it ran.
rt::Task<Result<void>> run_unrar_sidecar(AppHandle app, std::filesystem::path program,
                                         std::filesystem::path archive, std::filesystem::path destination);

/// Captured output as the log entry keeps it: bytes decoded as UTF-8 (invalid ones as U+FFFD), a last line
/// that lacks its line feed given one, a note where the bound left bytes out, then `normalize_tool_output`.
std::string tool_output_text(const platform::CapturedOutput& output);

}  // namespace vessiq::desktop
