/*
 * Builds the listing's errors and takes the blocking walk off the executor. Each factory sets the
 * kind together with the fields that kind uses, and `to_string` and `to_error` branch on the kind
 * to word the result.
 */
#include "peer/library/listing.hpp"

#include <fmt/format.h>

namespace vessiq::peer::library {

LocalGamesError LocalGamesError::file_size_determination(std::string path, Error source) {
  return LocalGamesError(Kind::FileSizeDetermination, std::move(path), std::move(source));
}

LocalGamesError LocalGamesError::game_dir_not_set() {
  return LocalGamesError(Kind::GameDirNotSet, {}, Error("Game directory not set"));
}

LocalGamesError LocalGamesError::other(Error error) {
  return LocalGamesError(Kind::Other, {}, std::move(error));
}

std::string LocalGamesError::to_string() const {
  switch (kind_) {
    case Kind::FileSizeDetermination:
      return fmt::format("Failed to determine file size for {}: {}", path_, error_.message());
    case Kind::GameDirNotSet:
      return "Game directory not set";
    case Kind::Other:
      break;
  }
  return fmt::format("General error: {}", error_.message());
}

Error LocalGamesError::to_error() const {
  switch (kind_) {
    case Kind::FileSizeDetermination:
      return error_.context(fmt::format("Failed to determine file size for {}", path_));
    case Kind::GameDirNotSet:
      return error_;
    case Kind::Other:
      break;
  }
  const std::string text = to_string();
  // The wrapped text already carries this error's message, so it goes on the cause: "A" caused by
  // "B" becomes "General error: A" over "B", without a second "A" between them.
  return error_.cause() != nullptr ? error_.cause()->context(text) : Error(text);
}

rt::Task<ListingResult> list_game_files(std::string game_id, fs::path game_dir) {
  // Named before the co_await: g++ 12 destroys a closure temporary passed there twice.
  auto job = [&game_id, &game_dir] { return list_game_files_blocking(game_id, game_dir); };
  // The job borrows both parameters from this coroutine's frame, so the frame must live until the
  // job has ended.
  co_return co_await rt::spawn_blocking(std::move(job));
}

}  // namespace vessiq::peer::library
