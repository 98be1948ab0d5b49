#include "extract.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <libdeflate.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <memory>
#include <span>
#include <utility>

#include "exit_code.hpp"

namespace vessiq::unrar {

namespace {

// The reader's blocks: it reads headers and compressed data; stored data is copied past it.
constexpr std::size_t kReadBlock = 1 << 20;
// Stored data is copied in windows; from `kParallelCrc` on, its CRC32 is computed beside the copy.
constexpr std::uint64_t kMapWindow = 64 << 20;
constexpr std::uint64_t kParallelCrc = 4 << 20;
// Zero bytes after the last volume. The RAR 5 reader looks for the next volume's signature in 512-byte steps
// and fails on a last volume shorter than that unless more bytes follow.
constexpr std::size_t kTailPadding = 512;

// The volumes of the set as one stream, read from the files that were indexed; both readers find the next
// volume's start in the stream by its signature. The stream ends with `kTailPadding` zero bytes.
class VolumeStream {
 public:
  explicit VolumeStream(const std::vector<VolumeFile>& volumes) : volumes_(volumes), buffer_(kReadBlock) {}

  static la_ssize_t read(archive* a, void* self, const void** block) {
    return static_cast<VolumeStream*>(self)->read(a, block);
  }
  static la_int64_t skip(archive*, void* self, la_int64_t request) {
    return static_cast<VolumeStream*>(self)->skip(request);
  }

 private:
  la_ssize_t read(archive* a, const void** block) {
    for (; volume_ < volumes_.size(); ++volume_, offset_ = 0) {
      const auto& v = volumes_[volume_];
      if (offset_ >= v.size)
        continue;
      const auto want = std::min<std::uint64_t>(buffer_.size(), v.size - offset_);
      auto got = v.file.read_at(offset_, std::as_writable_bytes(std::span(buffer_)).first(want));
      if (!got || *got == 0) {
        archive_set_error(a, EIO, "cannot read %s: %s", v.path.c_str(),
                          got ? "the file became shorter" : got.error().chain().c_str());
        return -1;
      }
      offset_ += *got;
      *block = buffer_.data();
      return la_ssize_t(*got);
    }
    if (padded_)
      return 0;
    padded_ = true;
    std::fill_n(buffer_.begin(), kTailPadding, '\0');
    *block = buffer_.data();
    return la_ssize_t(kTailPadding);
  }

  // Moves on within the volumes; the reader reads what a skip leaves out.
  la_int64_t skip(la_int64_t request) {
    if (volume_ >= volumes_.size() || request <= 0)
      return 0;
    const auto step = std::min<std::uint64_t>(std::uint64_t(request), volumes_[volume_].size - offset_);
    offset_ += step;
    return la_int64_t(step);
  }

  const std::vector<VolumeFile>& volumes_;
  std::vector<char> buffer_;
  std::size_t volume_ = 0;
  std::uint64_t offset_ = 0;
  bool padded_ = false;
};

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

Error reader_error(archive* a, std::string_view what) {
  const char* text = archive_error_string(a);
  return make_error(ExitCode::Fatal, fmt::format("{}: {}", what, text ? text : "unknown error"));
}

// The name as a line of output: control characters shown as "?".
std::string printable(std::string_view name) {
  std::string out(name);
  for (auto& c : out)
    if (std::uint8_t(c) < 0x20 || c == 0x7f)
      c = '?';
  return out;
}

// A read-only mapping of a byte range of a volume.
class Mapping {
 public:
  static Result<Mapping> map(const VolumeFile& volume, std::uint64_t offset, std::uint64_t size) {
    static const std::uint64_t page = std::uint64_t(::sysconf(_SC_PAGESIZE));
    const auto start = offset & ~(page - 1);
    const auto length = offset - start + size;
    void* base = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, volume.file.fd(), off_t(start));
    if (base == MAP_FAILED)
      return fail(make_os_error(ExitCode::Open, fmt::format("cannot read {}", volume.path.string()), errno));
    ::madvise(base, length, MADV_SEQUENTIAL);
    return Mapping(base, length, offset - start);
  }
  ~Mapping() {
    if (base_ != nullptr)
      ::munmap(base_, length_);
  }
  Mapping(Mapping&& other) noexcept
      : base_(std::exchange(other.base_, nullptr)), length_(other.length_), skip_(other.skip_) {}
  Mapping& operator=(Mapping&&) = delete;

  const char* data() const { return static_cast<const char*>(base_) + skip_; }

 private:
  Mapping(void* base, std::size_t length, std::size_t skip) : base_(base), length_(length), skip_(skip) {}
  void* base_;
  std::size_t length_;
  std::size_t skip_;
};

// The data of a file as it is written: its size and CRC32.
struct Written {
  std::uint64_t size = 0;
  std::uint32_t crc = 0;

  void add(const void* data, std::size_t n) {
    crc = libdeflate_crc32(crc, data, n);
    size += n;
  }
};

// One run over the reader's entries, each matched with the index entry at the same place.
class Extractor {
 public:
  Extractor(archive* a, const ArchiveIndex& index, const DestTree& dest)
      : a_(a), index_(index), dest_(dest) {}

  Result<void> run(std::FILE* out) {
    for (std::size_t k = 0;; ++k) {
      archive_entry* e = nullptr;
      const int r = archive_read_next_header(a_, &e);
      if (r == ARCHIVE_EOF && k == index_.entries.size())
        return {};
      if (r == ARCHIVE_EOF)
        return fail(make_error(ExitCode::Fatal, "the reader found fewer entries than the archive's headers"));
      if (r != ARCHIVE_OK)
        return fail(reader_error(a_, "cannot read the next entry"));
      if (k >= index_.entries.size())
        return fail(make_error(ExitCode::Fatal, "the reader found more entries than the archive's headers"));
      const char* path = archive_entry_pathname(e);
      if (path == nullptr)
        return fail(
            make_error(ExitCode::Fatal,
                       fmt::format("{}: cannot extract {}: its name is not valid UTF-8",
                                   index_.volumes.front().path.string(), printable(index_.entries[k].name))));
      const std::string name = path;
      auto verb = extract_entry(e, index_.entries[k], name);
      if (!verb)
        return fail(verb.error().context(
            fmt::format("{}: cannot extract {}", index_.volumes.front().path.string(), printable(name))));
      std::fprintf(out, "%.*s  %s  OK\n", int(verb->size()), verb->data(), printable(name).c_str());
    }
  }

 private:
  // Writes one entry; returns the verb of its output line.
  Result<std::string_view> extract_entry(archive_entry* e, const IndexEntry& entry, const std::string& name) {
    VESSIQ_TRY_ASSIGN(const auto parts, split_entry_name(name));
    if (const char* target = archive_entry_hardlink(e)) {
      auto target_parts = split_entry_name(target);
      if (!target_parts)
        return fail(target_parts.error().context(
            fmt::format("its hard link target {} is refused", printable(target))));
      VESSIQ_TRY(dest_.hard_link(*target_parts, parts));
      return "Linking   ";
    }
    switch (archive_entry_filetype(e)) {
      case AE_IFDIR:
        if (!entry.is_dir)
          return fail(disagree());
        VESSIQ_TRY(dest_.make_dir(parts));
        return "Creating  ";
      case AE_IFREG:
        VESSIQ_TRY(extract_file(e, entry, parts));
        return "Extracting";
      case AE_IFLNK: {
        const char* target = archive_entry_symlink(e);
        return fail(make_error(ExitCode::Fatal, fmt::format("it is a symbolic link (to {}); links are not "
                                                            "extracted",
                                                            printable(target ? target : ""))));
      }
      default:
        return fail(make_error(ExitCode::Fatal, "it is neither a file nor a folder"));
    }
  }

  Result<void> extract_file(archive_entry* e, const IndexEntry& entry,
                            const std::vector<std::string>& parts) {
    if (entry.is_dir ||
        (archive_entry_size_is_set(e) && std::uint64_t(archive_entry_size(e)) != entry.unpacked_size))
      return fail(disagree());
    if (entry.stored && !entry.crc32 && entry.unpacked_size > 0)
      return fail(make_error(ExitCode::Fatal, "its header has no CRC32 to check its stored data against"));
    VESSIQ_TRY_ASSIGN(auto file, dest_.create_file(parts, archive_entry_perm(e)));
    auto written = entry.stored ? copy_stored(entry, file) : copy_unpacked(entry, file);
    auto done = written ? verify(entry, *written) : fail(written.error());
    if (done) {
      const auto mtime = archive_entry_mtime_is_set(e)
                             ? std::optional(timespec{archive_entry_mtime(e), archive_entry_mtime_nsec(e)})
                             : std::nullopt;
      done = file.finish(mtime);
    }
    if (!done)
      dest_.remove_file(parts);  // no half-written or unverified file stays behind
    return done;
  }

  // Stored data is copied straight from the volumes, in windows: the reader's own store path copies it twice
  // and computes a CRC32 that it never compares. The kernel copies each window file to file, as `cp` does;
  // the CRC32 is computed over a mapping of the same window on a second thread, so it costs the copy no time.
  Result<Written> copy_stored(const IndexEntry& entry, OutFile& file) {
    Written written;
    for (const auto& span : entry.data) {
      const auto& volume = index_.volumes.at(span.volume);
      for (std::uint64_t done = 0; done < span.size;) {
        const auto start = span.offset + done;
        const auto size = std::min<std::uint64_t>(kMapWindow, span.size - done);
        VESSIQ_TRY_ASSIGN(const auto window, Mapping::map(volume, start, size));
        auto crc = std::async(size >= kParallelCrc ? std::launch::async : std::launch::deferred,
                              libdeflate_crc32, written.crc, window.data(), std::size_t(size));
        VESSIQ_TRY(file.copy_from(volume.file.fd(), start, window.data(), size));
        written.crc = crc.get();
        written.size += size;
        done += size;
      }
    }
    return written;
  }

  // Compressed data comes from the reader, which checks it as well.
  Result<Written> copy_unpacked(const IndexEntry& entry, OutFile& file) {
    Written written;
    for (;;) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      const int r = archive_read_data_block(a_, &block, &size, &offset);
      if (r == ARCHIVE_EOF)
        return written;
      if (r != ARCHIVE_OK)
        return fail(reader_error(a_, "cannot read its data"));
      if (offset < 0 || std::uint64_t(offset) != written.size)
        return fail(make_error(ExitCode::Fatal, "its data is out of order"));
      if (size > entry.unpacked_size - written.size)
        return fail(make_error(ExitCode::Fatal, "it holds more data than its header declares"));
      written.add(block, size);
      VESSIQ_TRY(file.write(block, size));
    }
  }

  static Result<void> verify(const IndexEntry& entry, const Written& written) {
    if (written.size != entry.unpacked_size)
      return fail(make_error(ExitCode::Fatal, fmt::format("its data ends after {} of {} bytes", written.size,
                                                          entry.unpacked_size)));
    if (entry.crc32 && written.crc != *entry.crc32)
      return fail(
          make_error(ExitCode::Crc, "checksum error: the data does not match the CRC32 of its header"));
    return {};
  }

  static Error disagree() {
    return make_error(ExitCode::Fatal, "the reader and the archive's headers disagree about it");
  }

  archive* a_;
  const ArchiveIndex& index_;
  const DestTree& dest_;
};

}  // namespace

Result<void> extract_archive(const ArchiveIndex& index, const DestTree& dest, std::FILE* out) {
  const ArchivePtr reader(archive_read_new());
  if (!reader)
    return fail(make_error(ExitCode::Fatal, "cannot start the archive reader"));
  archive* a = reader.get();
  if (archive_read_support_format_rar(a) != ARCHIVE_OK || archive_read_support_format_rar5(a) != ARCHIVE_OK)
    return fail(reader_error(a, "cannot start the archive reader"));
  VolumeStream stream(index.volumes);
  archive_read_set_read_callback(a, &VolumeStream::read);
  archive_read_set_skip_callback(a, &VolumeStream::skip);
  archive_read_set_callback_data(a, &stream);
  if (archive_read_open1(a) != ARCHIVE_OK)
    return fail(reader_error(a, fmt::format("cannot open {}", index.volumes.front().path.string())));
  return Extractor(a, index, dest).run(out);
}

}  // namespace vessiq::unrar
