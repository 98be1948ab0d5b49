#pragma once
#include "peer/internal.hpp"

// The root "version.ini" of a download, kept in memory while the download runs and written into the game's
// folder as its very last act: a game folder counts as downloaded once its "version.ini" exists, so no folder
// looks complete before every other file is. Also the preparation of the game's folder and the clean-up of
// the commit's temporary files. Log target "vessiq_peer::download::version_ini".
//
// Names in the game's folder: "version.ini" (written only by the commit), ".version.ini.tmp" (the commit's
// temporary file), ".version.ini.discarded" (an earlier "version.ini", set aside while the download runs),
// ".version.ini.downloading" (the marker of a download under way).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "db/game.hpp"
#include "peer/game_folder.hpp"
#include "rt/runtime.hpp"
#include "rt/sync.hpp"
#include "util/error.hpp"

namespace vessiq::peer::download {

namespace fs = std::filesystem;

using game_folder::kDownloadMarker;
using game_folder::kVersionIni;
using game_folder::kVersionIniDiscarded;
using game_folder::kVersionIniTmp;
/// The largest root "version.ini" a download keeps in memory (the real ones hold eight digits).
inline constexpr std::uint64_t kMaxVersionIniSize = 64 * 1024;

/// The bytes of the root "version.ini", sized by the plan and filled in place by the chunk transport.
class VersionIniSentinel {
 public:
  /// Fails with "version.ini sentinel cannot be a directory" for a directory entry, and with "version.ini
  /// sentinel of {} bytes exceeds the limit of {} bytes" above `kMaxVersionIniSize`.
  static Result<std::shared_ptr<VersionIniSentinel>> make(const db::GameFileDescription& entry);

  /// The normalised relative path of the root "version.ini", e.g. "G1/version.ini".
  const std::string& relative_path() const { return relative_path_; }
  std::uint64_t size() const { return size_; }

  /// Copies `bytes` to `offset`. Fails with "version.ini chunk offset overflow" or "version.ini chunk exceeds
  /// buffer: end {}, buffer {}", leaving the buffer as it was.
  rt::Task<Result<void>> write_chunk(std::uint64_t offset, std::string_view bytes);
  /// The current bytes.
  rt::Task<std::string> contents();
  /// Writes the bytes to ".version.ini.tmp" in the game root, flushes it to stable storage, renames it to
  /// "version.ini" (flushing the folder), then removes ".version.ini.discarded" and the download marker. The
  /// first failing step ends it with its error; nothing is cleaned up here.
  rt::Task<Result<void>> commit(fs::path game_root);

 private:
  VersionIniSentinel(std::string relative_path, std::uint64_t size)
      : relative_path_(std::move(relative_path)), size_(size), buffer_(std::string(size, '\0')) {}

  const std::string relative_path_;
  const std::uint64_t size_;
  rt::Mutex<std::string> buffer_;
};

/// Deletes a file; a missing one counts as success.
rt::Task<Result<void>> remove_file_if_exists(fs::path path);
/// Removes ".version.ini.tmp" and ".version.ini.discarded" from the game root, logging WARN for each that
/// cannot be removed. Never fails and never touches "version.ini".
rt::Task<void> sweep_version_ini_leftovers(fs::path game_root);
/// Creates the game root, removes the commit's leftovers, puts the download marker in place and moves a
/// regular "version.ini" (links followed) to ".version.ini.discarded"; a directory of that name stays.
rt::Task<Result<void>> prepare_game_root(fs::path game_root);

}  // namespace vessiq::peer::download
