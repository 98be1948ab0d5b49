#pragma once
#include "peer/internal.hpp"

// Install intents: the crash-safety record of one game's install, update or uninstall, kept as
// "games/<id>/install_intent.json" in the state directory. A transaction writes its kind before it touches
// the game folder and None when it ends; the recovery at start finishes or undoes what a dead process left.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "rt/runtime.hpp"
#include "util/error.hpp"

namespace vessiq::peer::install {

namespace fs = std::filesystem;

/// Which transaction is under way; None between transactions.
enum class InstallIntentState : std::uint8_t { None, Installing, Updating, Uninstalling };

/// "None", "Installing", "Updating", "Uninstalling".
std::string_view state_name(InstallIntentState state);

/// One intent record; the field order is the key order of the file.
struct InstallIntent {
  std::uint32_t schema_version = 1;
  std::string id;
  std::uint64_t recorded_at = 0;  // whole UNIX seconds
  InstallIntentState state = InstallIntentState::None;
  std::optional<std::string> ovk_version;

  /// Schema 1, recorded now.
  static InstallIntent make(std::string id, InstallIntentState state, std::optional<std::string> ovk_version);

  bool operator==(const InstallIntent&) const = default;
};

/// Whole seconds since the UNIX epoch; a time before 1970 gives 0.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point time);

/// `state_dir`/games/`id`/install_intent.json
fs::path install_intent_path(const fs::path& state_dir, std::string_view id);
/// The temporary sibling that writes go through: install_intent.json.tmp beside it.
fs::path install_intent_tmp_path(const fs::path& state_dir, std::string_view id);

/// The file's text: pretty JSON, two-space indent, no line break after the closing brace. Fails only for an
/// id or version that is not valid UTF-8.
Result<std::string> encode_install_intent(const InstallIntent& intent);

/// Parses a file's text by the reading rules: one object, keys in any order, unknown keys skipped, the first
/// four keys required, nothing but white space after the object. Does not check the schema or the id.
json::ParseResult<InstallIntent> parse_install_intent(std::string_view text);

/// Replaces the game's record atomically: creates its folder, writes the temporary sibling, flushes it and
/// renames it over the record. Errors come back unchanged; logs nothing.
rt::Task<Result<void>> write_install_intent(fs::path state_dir, std::string id, InstallIntent intent);
/// `write_install_intent` for code that already runs on the blocking pool.
Result<void> write_install_intent_blocking(const fs::path& state_dir, std::string_view id,
                                           const InstallIntent& intent);

/// The record that counts for game `id`. A missing, unreadable, corrupt or foreign file (schema other than 1,
/// another id) gives a fresh None intent; all but the missing file are logged as warnings. Never fails and
/// never changes the file.
rt::Task<InstallIntent> read_install_intent(fs::path state_dir, std::string id);

}  // namespace vessiq::peer::install
