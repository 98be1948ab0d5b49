/*
 * Prepares a game folder for a download, collects the chunks of its "version.ini" in a
 * mutex-guarded buffer and publishes them at the end. `prepare_game_root` has to run before
 * payload is written, and `commit` after the last chunk. File system work runs on the blocking
 * pool, so the coroutines never block a runtime thread with it.
 */
#include "peer/download/version_ini.hpp"

#include <cstring>

#include "log/log.hpp"
#include "platform/fs.hpp"

namespace vessiq::peer::download {

namespace {

constexpr std::string_view kTarget = "vessiq_peer::download::version_ini";

Result<void> remove_if_exists(const fs::path& path) {
  auto removed = platform::remove_file(path);
  if (!removed && !removed.error().is_not_found())
    return removed;
  return {};
}

Result<void> prepare(const fs::path& root) {
  VESSIQ_TRY(with_context(platform::create_dir_all(root), "failed to create {}", root.string()));
  VESSIQ_TRY(remove_if_exists(root / kVersionIniTmp));
  VESSIQ_TRY(remove_if_exists(root / kVersionIniDiscarded));
  // The marker is on disk before "version.ini" goes aside and before any payload changes.
  VESSIQ_TRY(with_context(platform::create_empty_file_nofollow(root, kDownloadMarker), "failed to create {}",
                          (root / kDownloadMarker).string()));
  VESSIQ_TRY(platform::sync_dir(root));
  // A failed stat, as on a first download with no "version.ini", just skips the move.
  const auto status = platform::stat(root / kVersionIni);
  if (status && status->type == platform::FileType::Regular)
    VESSIQ_TRY(platform::rename_path(root / kVersionIni, root / kVersionIniDiscarded));
  return {};
}

}  // namespace

Result<std::shared_ptr<VersionIniSentinel>> VersionIniSentinel::make(const db::GameFileDescription& entry) {
  if (entry.is_dir)
    return fail("version.ini sentinel cannot be a directory");
  // Checked before the constructor allocates `size` bytes: 65536 passes, 65537 fails.
  if (entry.size > kMaxVersionIniSize) {
    return fail("version.ini sentinel of {} bytes exceeds the limit of {} bytes", entry.size,
                kMaxVersionIniSize);
  }
  // The constructor is private, so `std::make_shared` could not call it.
  return std::shared_ptr<VersionIniSentinel>(new VersionIniSentinel(entry.relative_path, entry.size));
}

rt::Task<Result<void>> VersionIniSentinel::write_chunk(std::uint64_t offset, std::string_view bytes) {
  auto buffer = co_await buffer_.lock();
  // Compares by subtraction because the sum could wrap: 8 bytes at UINT64_MAX - 3 would end at 4
  // and pass the bounds check below.
  if (offset > UINT64_MAX - bytes.size())
    co_return fail("version.ini chunk offset overflow");
  const std::uint64_t end = offset + bytes.size();
  if (end > buffer->size())
    co_return fail("version.ini chunk exceeds buffer: end {}, buffer {}", end, buffer->size());
  // An empty view may hold a null pointer, which `memcpy` must not get even for zero bytes.
  if (!bytes.empty())
    std::memcpy(buffer->data() + offset, bytes.data(), bytes.size());
  co_return Result<void>{};
}

rt::Task<std::string> VersionIniSentinel::contents() {
  auto buffer = co_await buffer_.lock();
  co_return *buffer;
}

rt::Task<Result<void>> VersionIniSentinel::commit(fs::path game_root) {
  // Works on a copy, so the buffer's lock is not held during the disk writes.
  const std::string bytes = co_await contents();
  VESSIQ_CO_TRY(co_await rt::spawn_blocking([&] {
    return platform::write_atomic_via(game_root / kVersionIni, game_root / kVersionIniTmp, bytes);
  }));
  VESSIQ_CO_TRY(co_await remove_file_if_exists(game_root / kVersionIniDiscarded));
  // The marker goes last: if an earlier step fails, it still shows the download as unfinished.
  co_return co_await remove_file_if_exists(game_root / kDownloadMarker);
}

rt::Task<Result<void>> remove_file_if_exists(fs::path path) {
  co_return co_await rt::spawn_blocking([&] { return remove_if_exists(path); });
}

rt::Task<void> sweep_version_ini_leftovers(fs::path game_root) {
  // Awaited values are named before they are tested: g++ 12 miscompiles a co_await inside an if condition.
  const auto tmp = co_await remove_file_if_exists(game_root / kVersionIniTmp);
  if (!tmp)
    log::warn(kTarget, "Failed to sweep partial version.ini tmp in {}: {}", game_root.string(), tmp.error());
  // Runs even when the first removal failed, as the two files are independent.
  const auto discarded = co_await remove_file_if_exists(game_root / kVersionIniDiscarded);
  if (!discarded) {
    log::warn(kTarget, "Failed to sweep discarded version.ini in {}: {}", game_root.string(),
              discarded.error());
  }
}

rt::Task<Result<void>> prepare_game_root(fs::path game_root) {
  co_return co_await rt::spawn_blocking([&] { return prepare(game_root); });
}

}  // namespace vessiq::peer::download
