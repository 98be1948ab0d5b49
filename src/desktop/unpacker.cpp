/*
 * Runs the unpacking program on one archive and turns the outcome into one log entry and one
 * result. `prepare` creates the destination, resolves both paths and adds up the bytes that set
 * the time limit. The program then runs as a blocking task while the coroutine waits, and its
 * captured output is decoded before it is logged. A failure to prepare or to start the program
 * goes through `record_unpack_failure`; a run that took place is recorded with its exit code,
 * successful or not.
 */
#include "desktop/unpacker.hpp"

#include <chrono>

#include "desktop/unpack_log.hpp"
#include "log/log.hpp"
#include "platform/fs.hpp"
#include "util/saturating.hpp"
#include "util/utf8.hpp"

namespace vessiq::desktop {

namespace {

constexpr std::string_view kTarget = "vessiq_desktop";

// Wall-clock milliseconds since the Unix epoch. A clock set before 1970 gives a negative count,
// which becomes 0 because the unsigned cast would turn it into a huge number.
std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// For messages and log entries only: the decoding is lossy, so the paths handed to the program
// come from `native()` instead.
std::string display(const std::filesystem::path& path) {
  return utf8::to_utf8_lossy(path.native());
}

// What an extraction that failed before the program ran leaves in the log.
struct EarlyFailure {
  std::string archive;
  std::string destination;
  std::string message;
};

struct Prepared {
  std::filesystem::path archive;
  std::uint64_t extract_size = 0;  // the archive and the other archives beside it
  std::string archive_text;
  std::string dest_text;
  std::string dest_arg;  // the canonical destination with one trailing separator
};

// The bytes the program may read for `archive`: its own and those of every other archive beside it, since
// the first volume of a set extracts the whole set. The time limit only needs an upper bound.
std::uint64_t bytes_to_extract(const std::filesystem::path& archive, std::uint64_t own_size) {
  // A 700-byte archive beside others of 700 and 300 bytes gives 1700. An unreadable directory
  // leaves only the archive's own size, and an entry whose stat fails adds nothing.
  std::uint64_t total = own_size;
  const auto entries = platform::list_dir(archive.parent_path());
  if (!entries)
    return total;
  const std::string own_name = archive.filename().native();
  for (const auto& entry : *entries) {
    // The archive's own size is already in the total, so its name is skipped to avoid counting it
    // twice.
    if (entry.type != platform::FileType::Regular || entry.name == own_name || !entry.name.ends_with(".ovk"))
      continue;
    if (const auto status = platform::stat(archive.parent_path() / entry.name))
      total = saturating_add(total, status->size);
  }
  return total;
}

// Creates the destination and resolves both paths; the failure names the entry's texts as far as they got.
tl::expected<Prepared, EarlyFailure> prepare(const std::filesystem::path& archive,
                                             const std::filesystem::path& destination) {
  std::string archive_text = display(archive);
  std::string dest_text = display(destination);
  // The destination has to exist before it can be canonicalized further down.
  if (auto made = platform::create_dir_all(destination); !made)
    return tl::unexpected(EarlyFailure{
        archive_text, dest_text, fmt::format("failed to create directory {}: {}", dest_text, made.error())});
  auto canonical_archive = platform::canonicalize(archive);
  if (!canonical_archive)
    return tl::unexpected(EarlyFailure{
        archive_text, dest_text,
        fmt::format("rar_file canonicalize failed for {}: {}", archive_text, canonical_archive.error())});
  archive_text = display(*canonical_archive);
  // A FIFO or a device would stall the program or never end.
  auto status = platform::stat(*canonical_archive);
  if (!status || status->type != platform::FileType::Regular)
    return tl::unexpected(
        EarlyFailure{archive_text, dest_text,
                     fmt::format("rar_file {} is not a regular file{}", archive_text,
                                 status ? std::string() : fmt::format(": {}", status.error()))});
  auto canonical_dest = platform::canonicalize(destination);
  if (!canonical_dest)
    return tl::unexpected(EarlyFailure{
        archive_text, dest_text,
        fmt::format("dest_dir canonicalize failed for {}: {}", dest_text, canonical_dest.error())});
  dest_text = display(*canonical_dest);
  // The check reads the native bytes: `dest_text` has already had invalid ones replaced and would
  // pass.
  if (!utf8::is_valid(canonical_dest->native()))
    return tl::unexpected(
        EarlyFailure{archive_text, dest_text, fmt::format("failed to get str of dest_dir {}", dest_text)});
  std::string dest_arg = canonical_dest->native();
  // /srv/games becomes /srv/games/, while the root / already ends with the separator and stays a
  // single slash.
  if (!dest_arg.ends_with('/'))
    dest_arg += '/';
  // Has to come before the return, which moves the canonical path away.
  const auto bytes = bytes_to_extract(*canonical_archive, status->size);
  return Prepared{std::move(*canonical_archive), bytes, std::move(archive_text), std::move(dest_text),
                  std::move(dest_arg)};
}

// Records an extraction that failed before the program ran and returns its message as the error.
rt::Task<Result<void>> record_unpack_failure(AppHandle app, EarlyFailure failure,
                                             std::uint64_t started_at_ms) {
  // There is no exit code or standard output to record, so the message takes the place of standard
  // error. It is copied because the result below still needs it.
  UnpackLogEntry entry{failure.archive, failure.destination, std::nullopt, "",
                       failure.message, started_at_ms,       now_ms(),     false};
  co_await record_unpack_log(app, std::move(entry));
  co_return fail("{}", failure.message);
}

std::string status_text(const std::optional<int>& code) {
  return code ? fmt::format("Some({})", *code) : std::string("None");
}

}  // namespace

std::string tool_output_text(const platform::CapturedOutput& output) {
  std::string text;
  if (output.left_out == 0) {
    text = utf8::to_utf8_lossy(output.kept);
  } else {
    // The first `head_size` bytes of `kept` are the start of the output, the rest its end. They
    // are decoded apart so that a character cut by the gap cannot join bytes from the other side.
    // With `abcdef` kept, a head of 3 and 10 bytes left out, the lines are `abc`, the note and
    // `def`.
    std::string_view kept(output.kept);
    text = utf8::to_utf8_lossy(kept.substr(0, output.head_size));
    text += fmt::format("\n[… {} bytes of output left out …]\n", output.left_out);
    utf8::append_utf8_lossy(text, kept.substr(output.head_size));
  }
  if (!text.empty() && text.back() != '\n')
    text += '\n';
  return normalize_tool_output(text);
}

rt::Task<Result<void>> SidecarUnpacker::unpack(std::filesystem::path archive,
                                               std::filesystem::path destination) {
  AppHandle app = app_;
  auto resources = app.services->resource_dir();
  if (!resources)
    co_return fail(resources.error());
  std::filesystem::path program = *resources / "unrar";
  co_return co_await run_unrar_sidecar(std::move(app), std::move(program), std::move(archive),
                                       std::move(destination));
}

rt::Task<Result<void>> run_unrar_sidecar(AppHandle app, std::filesystem::path program,
                                         std::filesystem::path archive, std::filesystem::path destination) {
  const std::uint64_t started_at_ms = now_ms();
  auto prepared = prepare(archive, destination);
  if (!prepared)
    co_return co_await record_unpack_failure(app, std::move(prepared.error()), started_at_ms);
  // These references point into `prepared`, which stays in the coroutine frame across the waits
  // below, so it must not be moved from.
  const std::string& archive_text = prepared->archive_text;
  const std::string& dest_text = prepared->dest_text;
  log::info(kTarget, "unrar game: {} to {}", archive_text, dest_text);

  platform::Command command{
      std::move(program), {"x", prepared->archive.native(), "-y", "-o", prepared->dest_arg}, {}};
  const auto time_limit = app.services->platform.unrar_time.for_size(prepared->extract_size);
  // The task owns its command and limits by value, so it does not depend on this coroutine's
  // locals while it runs.
  auto run = [command = std::move(command), limit = app.services->platform.unrar_output, time_limit] {
    return platform::run_captured(command, limit, time_limit);
  };
  auto ran = co_await rt::spawn_blocking(std::move(run));
  if (!ran) {
    EarlyFailure failure{archive_text, dest_text,
                         fmt::format("failed to run unrar sidecar: {}", ran.error())};
    co_return co_await record_unpack_failure(app, std::move(failure), started_at_ms);
  }
  std::string out = tool_output_text(ran->out);
  std::string err = tool_output_text(ran->err);
  // Added to `err` before the entry is built, so the log and the returned error both explain the
  // stop.
  if (ran->timed_out)
    err += fmt::format("unrar was stopped: it ran longer than the {} ms allowed for archives of {} bytes\n",
                       time_limit.count(), prepared->extract_size);
  // An absent exit code compares unequal to 0, so it counts as a failure.
  const bool success = ran->exit_code == 0;
  UnpackLogEntry entry{archive_text, dest_text, ran->exit_code, out, err, started_at_ms, now_ms(), success};
  co_await record_unpack_log(app, std::move(entry));
  if (success)
    co_return Result<void>{};
  auto blank = [](const std::string& text) {
    return text.find_first_not_of(" \t\n\r\v\f") == std::string::npos;
  };
  if (!blank(out))
    log::error(kTarget, "unrar stdout: {}", out);
  if (!blank(err))
    log::error(kTarget, "unrar stderr: {}", err);
  co_return fail("unrar failed with status {}: {}", status_text(ran->exit_code), err);
}

}  // namespace vessiq::desktop
