#pragma once
#include "peer/internal.hpp"

// The listing of one game folder for peers and for the manifest: every file and folder below
// `<game directory>/<game id>`, depth first, with forward slashes, leaving out the launcher's own entries at
// the top of the folder and, at any depth, every name that holds a backslash (`is_shareable_name`) and every
// link that the peer server would not serve (one out of the game directory, or to anything but a file).
// What is listed can be copied whole: a folder or entry the walk cannot read fails the listing.

#include <filesystem>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "db/game.hpp"
#include "rt/runtime.hpp"
#include "util/error.hpp"

namespace vessiq::peer::library {

namespace fs = std::filesystem;

/// The error of the listing. `FileSizeDetermination` is told apart from the rest: the peer server answers it
/// differently.
class LocalGamesError {
 public:
  enum class Kind { FileSizeDetermination, GameDirNotSet, Other };

  /// A file whose size cannot be read; `path` is its `relative_path`.
  static LocalGamesError file_size_determination(std::string path, Error source);
  static LocalGamesError game_dir_not_set();
  static LocalGamesError other(Error error);

  Kind kind() const { return kind_; }
  /// The `relative_path` of `FileSizeDetermination`; empty otherwise.
  const std::string& path() const { return path_; }
  /// "Failed to determine file size for {}: {}", "Game directory not set" or "General error: {}".
  std::string to_string() const;
  /// As an error chain whose text is `to_string()`; the I/O error stays the cause of `FileSizeDetermination`.
  Error to_error() const;

 private:
  LocalGamesError(Kind kind, std::string path, Error error)
      : kind_(kind), path_(std::move(path)), error_(std::move(error)) {}
  Kind kind_;
  std::string path_;
  Error error_;  // the source (FileSizeDetermination) or the chain (Other)
};

using GameFiles = std::vector<db::GameFileDescription>;
using ListingResult = tl::expected<GameFiles, LocalGamesError>;

/// The listing, done synchronously on the calling thread. A folder or entry that cannot be read gives `Other`
/// naming its `relative_path`; a file whose size cannot be read gives `FileSizeDetermination`.
ListingResult list_game_files_blocking(std::string_view game_id, const fs::path& game_dir);

/// The listing as a task: the walk and the size queries run together as one job on the blocking pool, so that
/// an executor thread never waits on the disk (the results are those of the blocking listing).
rt::Task<ListingResult> list_game_files(std::string game_id, fs::path game_dir);

}  // namespace vessiq::peer::library
