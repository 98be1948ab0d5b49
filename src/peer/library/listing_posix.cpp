// The directory walk of `list_game_files` on POSIX: folders are opened relative to their parent's descriptor
// and sizes are read with `fstatat`, so no path is resolved twice. A folder is read whole before the walk
// goes into its sub-folders, one level at a time without recursion, so any depth takes a few descriptors.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "log/log.hpp"
#include "peer/game_folder.hpp"
#include "peer/library/listing.hpp"
#include "peer/library/names.hpp"
#include "peer/relative_path.hpp"
#include "platform/descent_posix.hpp"
#include "util/utf8.hpp"

namespace vessiq::peer::library {
namespace {

constexpr std::string_view kTarget = "vessiq_peer::local_games";

// A part of the game that the walk cannot read: the listing would be incomplete, so it fails instead.
LocalGamesError unreadable(std::string_view what, std::string_view rel, const Error& io) {
  return LocalGamesError::other(
      Error(fmt::format("Cannot read {} {}: {}", what, rel, io.message()), io.code()));
}

LocalGamesError unreadable(std::string_view what, std::string_view rel, int err) {
  return unreadable(what, rel, Error::from_errno(err));
}

struct Walk {
  std::string_view game_id;
  fs::path game_dir;
  GameFiles out;
  std::string rel;  // the current entry's relative_path (lossy UTF-8, forward slashes)
  std::string raw;  // the same path with the names' own bytes, as the file system and the server see it
  std::optional<LocalGamesError> error;

  void add(bool is_dir, std::uint64_t size) {
    out.push_back(db::GameFileDescription{std::string(game_id), rel, is_dir, size});
  }

  // Whether a link whose target is `target` can be served as a file: the server resolves the path with
  // `validate_relative_path` and reads it, so a link that leads out of the game directory or to anything
  // but a regular file is left out rather than offered and then refused.
  bool servable_link(const struct stat& target) {
    if (!S_ISREG(target.st_mode)) {
      log::warn(kTarget, "Leaving {} out of the game's files: the link does not lead to a regular file", rel);
      return false;
    }
    if (auto resolved = validate_relative_path(game_dir, raw); !resolved) {
      log::warn(kTarget, "Leaving {} out of the game's files: the link cannot be served: {}", rel,
                resolved.error());
      return false;
    }
    return true;
  }

  // The entry `name` of the folder `dir_fd`, whose paths are already in `rel` and `raw`; a sub-folder is
  // noted in `folders` for later.
  void entry(int dir_fd, const char* name, bool is_dir, bool is_link, std::vector<std::string>& folders) {
    if (is_dir) {
      folders.emplace_back(name);
      return;
    }
    struct stat st {};
    if (::fstatat(dir_fd, name, &st, 0) != 0) {
      const Error io = Error::from_errno(errno);
      log::error(kTarget, "Failed to read metadata for {}: {}", rel, io);
      error = LocalGamesError::file_size_determination(rel, io);
      return;
    }
    if (is_link && !servable_link(st))
      return;
    add(false, static_cast<std::uint64_t>(st.st_size));
  }

  // Lists the files of the deepest folder of `descent` and notes its sub-folders, in the order read.
  void folder(platform::Descent& descent) {
    const int fd = ::dup(descent.fd());
    DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (dir == nullptr) {
      error = unreadable("folder", rel, errno);
      if (fd >= 0)
        ::close(fd);
      return;
    }
    while (!error) {
      errno = 0;
      const dirent* item = ::readdir(dir);
      if (item == nullptr) {
        if (errno != 0)
          error = unreadable("folder", rel, errno);
        break;
      }
      read_item(::dirfd(dir), *item, descent);
    }
    ::closedir(dir);
    std::reverse(descent.folders().begin(), descent.folders().end());
  }

  // One entry of the folder `dir_fd`, the deepest of `descent`; reserved names count in the game folder only.
  void read_item(int dir_fd, const dirent& item, platform::Descent& descent) {
    const char* name = item.d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
      return;
    bool is_dir = item.d_type == DT_DIR;
    bool is_link = item.d_type == DT_LNK;
    const std::string_view name_view(name);
    const std::size_t saved = rel.size();
    const std::size_t saved_raw = raw.size();
    push_name(name_view);
    if (item.d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        error = unreadable("entry", rel, errno);
        return;
      }
      is_dir = S_ISDIR(st.st_mode);
      is_link = S_ISLNK(st.st_mode);
    }
    if (descent.depth() == 0 && game_folder::is_reserved_in_listing(name_view, is_dir, is_link)) {
      // left out with everything below it
    } else if (!is_shareable_name(name_view)) {
      log::warn(kTarget,
                "Leaving {} out of the game's files: a name with a backslash cannot exist on Windows peers",
                rel);
    } else {
      entry(dir_fd, name, is_dir, is_link, descent.folders());
    }
    rel.resize(saved);
    raw.resize(saved_raw);
  }

  void push_name(std::string_view name) {
    rel += '/';
    utf8::append_utf8_lossy(rel, name);
    raw += '/';
    raw += name;
  }

  // Every folder below the game folder open as `top`: each is listed where the walk goes into it, right
  // before what it holds.
  void tree(platform::Fd top) {
    platform::Descent descent(std::move(top));
    folder(descent);
    while (!error && (descent.depth() > 0 || !descent.folders().empty())) {
      if (descent.folders().empty()) {
        leave(descent);
        continue;
      }
      std::string name = std::move(descent.folders().back());
      descent.folders().pop_back();
      push_name(name);
      add(true, 0);
      if (auto entered = descent.enter(std::move(name)); !entered) {
        error = unreadable("folder", rel, entered.error());
        return;
      }
      folder(descent);
    }
  }

  // Goes back up to the folder above the deepest one; the names added on the way down hold no slash.
  void leave(platform::Descent& descent) {
    rel.resize(rel.rfind('/'));
    raw.resize(raw.rfind('/'));
    if (auto left = descent.leave(); !left)
      error = unreadable("folder", rel, left.error());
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
  walk.game_dir = game_dir;
  walk.rel = std::string(game_id);
  walk.raw = std::string(game_id);
  if (!S_ISDIR(st.st_mode)) {
    walk.add(false, static_cast<std::uint64_t>(st.st_size));
    return std::move(walk.out);
  }
  walk.add(true, 0);
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return tl::unexpected(unreadable("folder", walk.rel, errno));
  walk.tree(platform::Fd(fd));
  if (walk.error)
    return tl::unexpected(std::move(*walk.error));
  return std::move(walk.out);
}

}  // namespace vessiq::peer::library
