// The directory walk of `list_game_files` on POSIX: folders are opened relative to their parent's descriptor
// and sizes are read with `fstatat`, so no path is resolved twice.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "log/log.hpp"
#include "peer/library/listing.hpp"
#include "peer/library/names.hpp"
#include "util/utf8.hpp"

namespace vessiq::peer::library {
namespace {

constexpr std::string_view kTarget = "vessiq_peer::local_games";

struct Walk {
  std::string_view game_id;
  GameFiles out;
  std::string rel;  // the current folder's relative_path (lossy UTF-8, forward slashes)
  std::optional<LocalGamesError> error;

  void add(bool is_dir, std::uint64_t size) {
    out.push_back(db::GameFileDescription{std::string(game_id), rel, is_dir, size});
  }

  // Lists the folder open as `fd` (taken over); `top` when it is the game folder itself.
  void folder(int fd, bool top) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      return;  // listed itself, without its contents
    }
    const int dir_fd = ::dirfd(dir);
    while (!error) {
      errno = 0;
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr)
        break;  // the end, or an unreadable rest: skipped silently
      const char* name = entry->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
        continue;
      bool is_dir = entry->d_type == DT_DIR;
      bool is_link = entry->d_type == DT_LNK;
      if (entry->d_type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
          continue;  // cannot be examined: not listed
        is_dir = S_ISDIR(st.st_mode);
        is_link = S_ISLNK(st.st_mode);
      }
      const std::string_view name_view(name);
      if (top && is_reserved_top_level(name_view, is_dir, is_link))
        continue;
      const std::size_t saved = rel.size();
      rel += '/';
      utf8::append_utf8_lossy(rel, name_view);
      if (!is_shareable_name(name_view)) {
        log::warn(kTarget,
                  "Leaving {} out of the game's files: a name with a backslash cannot exist on Windows peers",
                  rel);
        rel.resize(saved);
        continue;
      }
      if (is_dir) {
        add(true, 0);
        const int child = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child >= 0)
          folder(child, false);
      } else {
        struct stat st {};
        if (::fstatat(dir_fd, name, &st, 0) != 0) {
          const Error io = Error::from_errno(errno);
          log::error(kTarget, "Failed to read metadata for {}: {}", rel, io);
          error = LocalGamesError::file_size_determination(rel, io);
        } else {
          add(false, static_cast<std::uint64_t>(st.st_size));
        }
      }
      rel.resize(saved);
    }
    ::closedir(dir);
  }
};

}  // namespace

ListingResult list_game_files_blocking(std::string_view game_id, const fs::path& game_dir) {
  if (!is_shareable_name(game_id)) {
    return tl::unexpected(LocalGamesError::other(
        Error(fmt::format("Game id {} holds a backslash: no Windows peer can have its folder", game_id))));
  }
  const fs::path root = game_dir / game_id;
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) {
    return tl::unexpected(LocalGamesError::other(
        Error::from_errno(errno).context(fmt::format("Game directory does not exist: {}", root.string()))));
  }
  Walk walk;
  walk.game_id = game_id;
  walk.rel = std::string(game_id);
  if (!S_ISDIR(st.st_mode)) {
    walk.add(false, static_cast<std::uint64_t>(st.st_size));
    return std::move(walk.out);
  }
  walk.add(true, 0);
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0)
    walk.folder(fd, true);
  if (walk.error)
    return tl::unexpected(std::move(*walk.error));
  return std::move(walk.out);
}

}  // namespace vessiq::peer::library
