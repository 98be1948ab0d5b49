#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "dest_tree.hpp"
#include "exit_code.hpp"
#include "platform/win_path.hpp"

namespace vessiq::unrar {

UniqueFd::~UniqueFd() {
  if (fd_ >= 0)
    ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Result<std::vector<std::string>> split_entry_name(std::string_view name) {
  namespace winpath = platform::winpath;
  std::vector<std::string> parts;
  for (const auto& part : winpath::components(name)) {
    switch (part.kind) {
      case winpath::ComponentKind::Prefix:
        return fail(make_error(ExitCode::Fatal, "the name begins with a drive or a share"));
      case winpath::ComponentKind::RootDir:
        return fail(make_error(ExitCode::Fatal, "the name is absolute"));
      case winpath::ComponentKind::ParentDir:
        return fail(make_error(ExitCode::Fatal, "the name leads out of the destination (\"..\")"));
      case winpath::ComponentKind::CurDir:
        break;
      case winpath::ComponentKind::Normal:
        parts.emplace_back(part.text);
        break;
    }
  }
  if (parts.empty())
    return fail(make_error(ExitCode::Fatal, "the name is empty"));
  return parts;
}

Result<void> OutFile::write(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const auto done = ::write(fd_.get(), bytes, size);
    if (done < 0 && errno == EINTR)
      continue;
    if (done < 0)
      return fail(make_os_error(ExitCode::Write, "write failed", errno));
    bytes += done;
    size -= std::size_t(done);
  }
  return {};
}

Result<void> OutFile::copy_from(int in, std::uint64_t offset, const char* mapped, std::uint64_t size) {
  auto in_offset = loff_t(offset);
  for (std::uint64_t done = 0; done < size;) {
    const auto copied = ::copy_file_range(in, &in_offset, fd_.get(), nullptr, size - done, 0);
    if (copied > 0) {
      done += std::uint64_t(copied);
      continue;
    }
    if (copied == 0)
      return fail(make_error(ExitCode::Fatal, "the archive became shorter while it was read"));
    if (errno == EINTR)
      continue;
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)
      return write(mapped + done, size - done);  // no copy between these two files
    return fail(make_os_error(ExitCode::Write, "copy failed", errno));
  }
  return {};
}

Result<void> OutFile::finish(std::optional<struct timespec> mtime) {
  if (mtime) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, *mtime};
    if (::futimens(fd_.get(), times) != 0)
      return fail(make_os_error(ExitCode::Write, "cannot set the modification time", errno));
  }
  if (::close(fd_.release()) != 0)
    return fail(make_os_error(ExitCode::Write, "close failed", errno));
  return {};
}

Result<DestTree> DestTree::open(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec)
    return fail(make_error(ExitCode::Write, fmt::format("cannot create {}: {}", dir.string(), ec.message())));
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0)
    return fail(make_os_error(ExitCode::Write, fmt::format("cannot open {}", dir.string()), errno));
  return DestTree(std::move(fd));
}

Result<UniqueFd> DestTree::open_parent(const std::vector<std::string>& parts, bool create) const {
  UniqueFd dir(::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0));
  if (dir.get() < 0)
    return fail(make_os_error(ExitCode::Write, "cannot open the destination", errno));
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const auto& part = parts[i];
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int next = ::openat(dir.get(), part.c_str(), kFlags);
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(dir.get(), part.c_str(), 0755) != 0 && errno != EEXIST)
        return fail(make_os_error(ExitCode::Write, fmt::format("cannot create the folder {}", part), errno));
      next = ::openat(dir.get(), part.c_str(), kFlags);
    }
    if (next < 0 && (errno == ELOOP || errno == ENOTDIR))
      return fail(make_error(ExitCode::Fatal, fmt::format("{} is a link or a file, not a folder", part)));
    if (next < 0)
      return fail(make_os_error(ExitCode::Write, fmt::format("cannot open the folder {}", part), errno));
    dir = UniqueFd(next);
  }
  return dir;
}

Result<void> DestTree::clear_name(int parent, const std::string& name) {
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? Result<void>()
                           : fail(make_os_error(ExitCode::Write, "cannot inspect it", errno));
  if (S_ISDIR(st.st_mode))
    return fail(make_error(ExitCode::Fatal, "a folder of that name is in the way"));
  if (::unlinkat(parent, name.c_str(), 0) != 0)
    return fail(make_os_error(ExitCode::Write, "cannot replace it", errno));
  return {};
}

Result<void> DestTree::make_dir(const std::vector<std::string>& parts) const {
  VESSIQ_TRY_ASSIGN(const auto parent, open_parent(parts, true));
  if (::mkdirat(parent.get(), parts.back().c_str(), 0755) == 0)
    return {};
  if (errno != EEXIST)
    return fail(make_os_error(ExitCode::Write, "cannot create it", errno));
  struct stat st {};
  if (::fstatat(parent.get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
    return fail(make_error(ExitCode::Fatal, "a file or link of that name is in the way"));
  return {};
}

Result<OutFile> DestTree::create_file(const std::vector<std::string>& parts, mode_t mode) const {
  VESSIQ_TRY_ASSIGN(const auto parent, open_parent(parts, true));
  VESSIQ_TRY(clear_name(parent.get(), parts.back()));
  const mode_t permissions = (mode & 0777) | 0600;
  UniqueFd fd(::openat(parent.get(), parts.back().c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, permissions));
  if (fd.get() < 0)
    return fail(make_os_error(ExitCode::Write, "cannot create it", errno));
  return OutFile(std::move(fd));
}

Result<void> DestTree::hard_link(const std::vector<std::string>& target,
                                 const std::vector<std::string>& parts) const {
  auto target_parent = open_parent(target, false);
  if (!target_parent)
    return fail(target_parent.error().context("the link's target is not in the destination"));
  struct stat st {};
  if (::fstatat(target_parent->get(), target.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode))
    return fail(make_error(ExitCode::Fatal, "the link's target is not a file in the destination"));
  VESSIQ_TRY_ASSIGN(const auto parent, open_parent(parts, true));
  VESSIQ_TRY(clear_name(parent.get(), parts.back()));
  if (::linkat(target_parent->get(), target.back().c_str(), parent.get(), parts.back().c_str(), 0) != 0)
    return fail(make_os_error(ExitCode::Write, "cannot link it", errno));
  return {};
}

void DestTree::remove_file(const std::vector<std::string>& parts) const {
  if (auto parent = open_parent(parts, false))
    ::unlinkat(parent->get(), parts.back().c_str(), 0);
}

}  // namespace vessiq::unrar
