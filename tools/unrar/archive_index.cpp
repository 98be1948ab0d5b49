/*
 * Walks the headers of a RAR set (RAR 5, or RAR 1.5 to 4.x) and records for each entry where its
 * data lies in the volumes, without unpacking anything. `index_archive` opens one volume after
 * another, `walk_volume` picks the walker by signature, and the next volume is found by counting
 * up the file name. One `SetWalk` goes through the volumes in order, so a file split between them
 * becomes one entry with several spans. Each walker returns `VolumeFacts`, which decide whether to
 * go on, stop, or answer with the set's first volume. Damaged contents fail with
 * `ExitCode::Fatal`, a volume that cannot be opened, read or found with `ExitCode::Open`.
 */
#include "archive_index.hpp"

#include <libdeflate.h>

#include <algorithm>

#include "exit_code.hpp"
#include "platform/fs.hpp"

namespace vessiq::unrar {

namespace {

namespace fs = std::filesystem;

// The length is given because the signature ends in a NUL, which a view made from the bare literal
// would drop. The walkers also start at this length, since the first header follows the signature
// directly.
constexpr std::string_view kSignature5{"Rar!\x1a\x07\x01\x00", 8};
constexpr std::string_view kSignature4{"Rar!\x1a\x07\x00", 7};
constexpr std::uint64_t kMaxHeader5 = 2 * 1024 * 1024;  // the format's own bound
// Bounds the loop in `index_archive`: a set whose 100,000th volume still names another one is
// refused.
constexpr int kMaxVolumes = 100000;

// RAR 5 headers compare all 32 bits of this, RAR 4 headers only the low 16.
std::uint32_t crc32_of(std::string_view bytes) {
  return libdeflate_crc32(0, bytes.data(), bytes.size());
}

Error damaged(const fs::path& volume, std::string_view what) {
  return make_error(ExitCode::Fatal, fmt::format("{}: {}", volume.string(), what));
}

// `what` brings its own verb: "the archive's headers are" becomes "the archive's headers are
// encrypted; ...".
Error encrypted(const fs::path& volume, std::string_view what) {
  return damaged(volume, fmt::format("{} encrypted; encrypted archives are not supported", what));
}

// One open volume file.
class Volume {
 public:
  static Result<Volume> open(const fs::path& path) {
    const auto cannot_open = [&](const auto& why) {
      return fail(make_error(ExitCode::Open, fmt::format("cannot open {}: {}", path.string(), why)));
    };
    // A FIFO or a device would block the read or never end: only a regular file is an archive.
    auto file = platform::File::open_regular(path);
    if (!file)
      return cannot_open(file.error());
    // The size is asked of the open file, not of the path, and every later bounds check in the
    // walkers rests on it.
    auto status = file->status();
    if (!status)
      return cannot_open(status.error());
    return Volume(VolumeFile{path, std::move(*file), status->size});
  }

  const fs::path& path() const { return v_.path; }
  std::uint64_t size() const { return v_.size; }
  // Gives up the file handle so that the index can keep it for reading the data; the `Volume` must
  // not be used afterwards.
  VolumeFile release() && { return std::move(v_); }

  /// Exactly `count` bytes at `offset`; fewer is a truncated archive.
  Result<std::string> read(std::uint64_t offset, std::uint64_t count) const {
    // The offset is compared first so that the subtraction cannot wrap. Checking before the buffer
    // is made also keeps a damaged size field from asking for more memory than the file has bytes.
    if (offset > v_.size || count > v_.size - offset)
      return fail(damaged(v_.path, "the archive is truncated"));
    std::string bytes(count, '\0');
    std::size_t done = 0;
    // One read may return fewer bytes than asked for, so it is repeated from where the last one
    // stopped.
    while (done < count) {
      auto got = v_.file.read_at(offset + done, std::as_writable_bytes(std::span(bytes)).subspan(done));
      if (!got)
        return fail(
            make_error(ExitCode::Open, fmt::format("cannot read {}: {}", v_.path.string(), got.error())));
      // The range was inside the size taken at opening, so an end here means that the file has
      // become shorter since; without this check the loop would not end.
      if (*got == 0)
        return fail(damaged(v_.path, "the archive is truncated"));
      done += *got;
    }
    return bytes;
  }

 private:
  explicit Volume(VolumeFile v) : v_(std::move(v)) {}
  VolumeFile v_;
};

// Reads the fields of one header; reading past its end clears `ok` and gives zeros.
class Fields {
 public:
  explicit Fields(std::string_view bytes) : bytes_(bytes) {}

  bool ok() const { return ok_; }
  std::size_t pos() const { return pos_; }

  // Seven bits a byte, lowest first, with the top bit set while more follow: AC 02 is 0x2c + (2 <<
  // 7) = 300. Ten bytes at most; a tenth that still has its top bit set clears `ok`. A number cut
  // off by the end of the header gives the bits read so far, so `ok()` has to be checked before
  // the value is relied on.
  std::uint64_t vint() {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      const auto byte = u8();
      value |= std::uint64_t(byte & 0x7f) << shift;
      if (!(byte & 0x80))
        return value;
    }
    ok_ = false;
    return 0;
  }
  std::uint8_t u8() {
    const auto byte = take(1);
    return byte.empty() ? 0 : std::uint8_t(byte[0]);
  }
  std::uint16_t u16() { return std::uint16_t(le(2)); }
  std::uint32_t u32() { return std::uint32_t(le(4)); }
  // The one place that moves `pos_`, and never past the end, so the subtraction cannot wrap. A
  // failure sticks: every later read fails too, which lets callers read a run of fields and check
  // `ok()` once. The view points into the caller's bytes and must not outlive them.
  std::string_view take(std::uint64_t count) {
    if (!ok_ || count > bytes_.size() - pos_) {
      ok_ = false;
      return {};
    }
    const auto bytes = bytes_.substr(pos_, count);
    pos_ += count;
    return bytes;
  }

 private:
  // Little-endian, so it goes from the last byte to the first: 34 12 gives 0x1234. After a failed
  // `take` the view is empty and the result 0.
  std::uint64_t le(int count) {
    const auto bytes = take(std::uint64_t(count));
    std::uint64_t value = 0;
    for (std::size_t i = bytes.size(); i-- > 0;)
      value = value << 8 | std::uint8_t(bytes[i]);
    return value;
  }
  std::string_view bytes_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// A file header of either format, as far as the index needs it.
struct FileHeader {
  std::string name;
  bool is_dir = false;
  bool stored = false;
  bool encrypted = false;
  // `file_header4` sets both split flags itself; for RAR 5 they are in the block's general flags,
  // so `walk_volume5` fills them in after `file_header5`.
  bool split_before = false;
  bool split_after = false;
  bool size_unknown = false;
  std::uint64_t unpacked_size = 0;
  // For a file split between volumes, only the value in its last part is kept; see `add_file`.
  std::optional<std::uint32_t> crc32;
};

// What a volume's own headers say about the set.
struct VolumeFacts {
  bool is_volume = false;
  bool later = false;      // not the first volume of its set
  bool more = false;       // another volume follows
  bool old_names = false;  // RAR 4 set numbered by extension
};

// Carried from volume to volume, while `VolumeFacts` is made anew for each.
struct SetWalk {
  ArchiveIndex index;
  bool open_split = false;  // the last entry goes on in the next volume
};

// Adds a header to the index, either as a new entry or as a further span of the last one. A file
// split over three volumes gives one entry with three spans: name and unpacked size come from the
// first part, the CRC from the third. Any break in that chain is an error, as the joined data
// would be wrong.
Result<void> add_file(SetWalk& walk, FileHeader header, const fs::path& volume, DataSpan data) {
  if (header.encrypted)
    return fail(encrypted(volume, fmt::format("{} is", header.name)));
  if (header.size_unknown)
    return fail(damaged(
        volume, fmt::format("{} has no unpacked size; such archives are not supported", header.name)));
  auto& entries = walk.index.entries;
  if (header.split_before) {
    // A continuation must match the entry left open, by name as well, or data of two files would
    // be joined.
    if (!walk.open_split || entries.empty() || entries.back().name != header.name)
      return fail(
          damaged(volume, fmt::format("{} goes on from a volume that does not hold its start", header.name)));
    if (!header.split_after)
      entries.back().crc32 = header.crc32;  // the last part records the whole file's
    entries.back().data.push_back(data);
  } else {
    if (walk.open_split)
      return fail(
          damaged(volume, fmt::format("the previous volume ends inside {}, but this one does not go on "
                                      "with it",
                                      entries.back().name)));
    // The CRC of a file that goes on in the next volume is left empty here, and filled in when its
    // last part arrives.
    entries.push_back({std::move(header.name),
                       header.is_dir,
                       header.stored,
                       header.unpacked_size,
                       header.split_after ? std::nullopt : header.crc32,
                       {data}});
  }
  walk.open_split = header.split_after;
  auto& entry = entries.back();
  // Stored data is copied as it is, so the spans together must be as long as the file. This can
  // only be checked once the last part is in.
  if (!walk.open_split && entry.stored) {
    std::uint64_t stored = 0;
    for (const auto& span : entry.data)
      stored += span.size;
    if (stored != entry.unpacked_size)
      return fail(damaged(volume, fmt::format("{} is stored in {} bytes but unpacks to {}", entry.name,
                                              stored, entry.unpacked_size)));
  }
  return {};
}

// ---- RAR 5

FileHeader file_header5(Fields& f, std::uint64_t extra_size, std::size_t header_end) {
  // Reads the fields in the order of the format; even those not needed must be read, since each
  // one's length decides where the next begins. The caller checks `f.ok()` afterwards.
  FileHeader h;
  const auto flags = f.vint();
  h.is_dir = flags & 0x1;
  h.size_unknown = flags & 0x8;
  h.unpacked_size = f.vint();
  f.vint();  // attributes
  if (flags & 0x2)
    f.u32();  // modification time
  if (flags & 0x4)
    h.crc32 = f.u32();
  const auto compression = f.vint();
  // Bits 7 to 9 hold the compression method, and 0 means stored.
  h.stored = ((compression >> 7) & 0x7) == 0;
  f.vint();  // host system
  h.name = std::string(f.take(f.vint()));
  // The extra area is the header's last `extra_size` bytes: records of size, type, data.
  if (extra_size > header_end - f.pos()) {
    f.take(header_end);  // out of bounds: marks the header damaged
    return h;
  }
  // Skips whatever lies between the name and the extra area, so that the records are read from
  // their own start.
  f.take(header_end - f.pos() - extra_size);
  // Ends on any input: each round consumes at least the size's first byte or clears `ok`.
  while (f.ok() && f.pos() < header_end) {
    const auto size = f.vint();
    // A reader of its own keeps the type inside the record, and the outer reader is already at the
    // next record, whatever this one holds.
    Fields record(f.take(size));
    const auto type = record.vint();
    if (type == 0x01)  // file encryption
      h.encrypted = true;
    if (type == 0x05)  // redirection: a link, whose header's sizes are not its data's
      h.stored = false;
  }
  return h;
}

// Goes from header to header, jumping over the data, until the end header or the end of the file.
// `number` counts from 0 and must agree with the number the volume gives itself.
Result<VolumeFacts> walk_volume5(const Volume& volume, int number, SetWalk& walk) {
  VolumeFacts facts;
  bool saw_main = false;
  std::uint64_t pos = kSignature5.size();
  while (pos < volume.size()) {
    // CRC32, then the header size as a vint (at most three bytes for the format's bound), then the header.
    VESSIQ_TRY_ASSIGN(const auto start, volume.read(pos, std::min<std::uint64_t>(14, volume.size() - pos)));
    // 14 bytes are enough for the CRC (4) and the longest vint (10); near the end of the file
    // there may be fewer.
    Fields prefix(start);
    const auto stored_crc = prefix.u32();
    const auto header_size = prefix.vint();
    // A size above the bound is refused before the header is read into memory.
    if (!prefix.ok() || header_size == 0 || header_size > kMaxHeader5)
      return fail(damaged(volume.path(), "header is damaged"));
    const auto size_length = prefix.pos() - 4;
    // The CRC covers the size field as well as the header, so the read starts right after the CRC
    // and `size_length` is cut off again below.
    VESSIQ_TRY_ASSIGN(const auto header, volume.read(pos + 4, size_length + header_size));
    if (crc32_of(header) != stored_crc)
      return fail(damaged(volume.path(), "header CRC error"));

    Fields f(std::string_view(header).substr(size_length));
    const auto type = f.vint();
    const auto flags = f.vint();
    const auto extra_size = flags & 0x1 ? f.vint() : 0;
    const auto data_size = flags & 0x2 ? f.vint() : 0;
    const auto data_start = pos + 4 + header.size();
    // `data_start` is within the file because the header was read in full, so the subtraction
    // cannot wrap.
    if (data_size > volume.size() - data_start)
      return fail(damaged(volume.path(), "the archive is truncated"));
    // Tested before the check for the main header, because an archive with encrypted headers has
    // this one in front of it.
    if (type == 4)
      return fail(encrypted(volume.path(), "the archive's headers are"));
    if (!saw_main && type != 1)
      return fail(damaged(volume.path(), "the main archive header is missing"));
    if (type == 1) {
      const auto archive_flags = f.vint();
      // The first volume carries no number, which counts as 0; the second says 1, matching
      // `number`.
      const auto volume_number = archive_flags & 0x2 ? f.vint() : 0;
      facts.is_volume = archive_flags & 0x1;
      facts.later = facts.is_volume && volume_number > 0;
      if (number > 0 && (!facts.is_volume || volume_number != std::uint64_t(number)))
        return fail(damaged(volume.path(), fmt::format("is not volume {} of the set", number + 1)));
      saw_main = true;
      // The walk began in the middle of a set. Returning before any file header leaves the index
      // empty, and `index_archive` looks for the first volume instead.
      if (facts.later && number == 0)
        return facts;
    } else if (type == 2) {
      auto file = file_header5(f, extra_size, header_size);
      file.split_before = flags & 0x8;
      file.split_after = flags & 0x10;
      if (!f.ok())
        return fail(damaged(volume.path(), "header is damaged"));
      VESSIQ_TRY(
          add_file(walk, std::move(file), volume.path(), {std::size_t(number), data_start, data_size}));
    } else if (type == 5) {
      facts.more = f.vint() & 0x1;
      if (!f.ok())
        return fail(damaged(volume.path(), "header is damaged"));
      if (facts.more && !facts.is_volume)
        return fail(
            damaged(volume.path(), "the end header names a next volume, but the archive is no volume"));
      return facts;
    }  // service headers (3) and unknown types are passed over
    if (!f.ok())
      return fail(damaged(volume.path(), "header is damaged"));
    // Moves forward by at least the CRC, the size field and one header byte, so the loop ends.
    pos = data_start + data_size;
  }
  facts.more = facts.is_volume && walk.open_split;  // no end header: a split file says whether more follow
  return facts;
}

// ---- RAR 1.5 to 4.x

constexpr std::uint16_t kLongBlock = 0x8000;  // ADD_SIZE (PACK_SIZE for files) follows the header fields

// `f` starts behind the seven bytes common to all blocks. As in RAR 5, unneeded fields are read to
// reach the ones after them.
FileHeader file_header4(Fields& f, std::uint16_t flags) {
  FileHeader h;
  f.u32();  // packed size, taken from the block
  h.unpacked_size = f.u32();
  f.u8();  // host system
  h.crc32 = f.u32();
  f.u32();  // DOS time
  f.u8();   // version needed
  // The methods are numbered from 0x30, which is stored.
  h.stored = f.u8() == 0x30;
  const auto name_size = f.u16();
  f.u32();              // attributes
  if (flags & 0x100) {  // 64-bit sizes
    f.u32();            // the packed size's high half, taken from the block
    h.unpacked_size |= std::uint64_t(f.u32()) << 32;
  }
  const auto name = f.take(name_size);
  h.name = std::string(name.substr(0, name.find('\0')));  // a Unicode name follows a NUL in its own coding
  // These three bits give the dictionary size for files; all of them set marks a directory.
  h.is_dir = (flags & 0xe0) == 0xe0;
  h.encrypted = flags & 0x4;
  h.split_before = flags & 0x1;
  h.split_after = flags & 0x2;
  return h;
}

// The RAR 4 counterpart of `walk_volume5`: fixed-width fields, a 16-bit header CRC, and flags
// whose meaning depends on the block type. Fewer than seven bytes left over at the end cannot hold
// a header and are ignored.
Result<VolumeFacts> walk_volume4(const Volume& volume, int number, SetWalk& walk) {
  VolumeFacts facts;
  bool saw_main = false;
  std::uint64_t pos = kSignature4.size();
  while (volume.size() - pos >= 7) {
    // Seven bytes common to all blocks, plus four for the data size that `kLongBlock` announces.
    VESSIQ_TRY_ASSIGN(const auto start, volume.read(pos, std::min<std::uint64_t>(11, volume.size() - pos)));
    Fields prefix(start);
    const auto stored_crc = prefix.u16();
    const auto type = prefix.u8();
    const auto flags = prefix.u16();
    const auto header_size = prefix.u16();
    std::uint64_t data_size = flags & kLongBlock ? prefix.u32() : 0;
    // `header_size` counts from the block's start, so it must cover at least what was just read.
    // This also makes the `substr` calls below valid and keeps the loop moving.
    if (!prefix.ok() || header_size < prefix.pos())
      return fail(damaged(volume.path(), "header is damaged"));
    VESSIQ_TRY_ASSIGN(const auto header, volume.read(pos, header_size));
    // The CRC is compared for the main, file, service and end headers; other blocks are passed
    // over by their sizes alone.
    const bool checked = type == 0x73 || type == 0x74 || type == 0x7a || type == 0x7b;
    if (checked && (crc32_of(std::string_view(header).substr(2)) & 0xffff) != stored_crc)
      return fail(damaged(volume.path(), "header CRC error"));

    Fields f(std::string_view(header).substr(7));
    if (!saw_main && type != 0x73)
      return fail(damaged(volume.path(), "the main archive header is missing"));
    if (type == 0x73) {
      if (flags & 0x80)
        return fail(encrypted(volume.path(), "the archive's headers are"));
      facts.is_volume = flags & 0x1;
      facts.old_names = !(flags & 0x10);
      // Volumes here have no number in the main header, only a flag on the first one. A later
      // volume can therefore be told from the first, but not the third from the fourth.
      facts.later = facts.is_volume && !(flags & 0x100);
      if (number > 0 && (!facts.is_volume || !facts.later))
        return fail(damaged(volume.path(), fmt::format("is not volume {} of the set", number + 1)));
      saw_main = true;
      if (facts.later && number == 0)
        return facts;
    } else if (type == 0x74 || type == 0x7a) {
      if (flags & 0x100) {  // the high half of the packed size
        // The field is at byte 32: 7 common bytes and 25 of fixed file fields. `min` keeps
        // `substr` from throwing on a shorter header, which then gives 0.
        Fields high(std::string_view(header).substr(std::min<std::size_t>(header.size(), 32)));
        data_size |= std::uint64_t(high.u32()) << 32;
      }
      if (type == 0x74) {
        auto file = file_header4(f, flags);
        if (!f.ok())
          return fail(damaged(volume.path(), "header is damaged"));
        VESSIQ_TRY(add_file(walk, std::move(file), volume.path(),
                            {std::size_t(number), pos + header_size, data_size}));
      }
    } else if (type == 0x7b) {
      facts.more = flags & 0x1;
      if (facts.more && !facts.is_volume)
        return fail(
            damaged(volume.path(), "the end header names a next volume, but the archive is no volume"));
      return facts;
    }
    const auto data_start = pos + header_size;
    // Unlike in `walk_volume5`, this comes after `add_file`; the error discards the whole walk, so
    // a span beyond the file does not reach the caller.
    if (data_start > volume.size() || data_size > volume.size() - data_start)
      return fail(damaged(volume.path(), "the archive is truncated"));
    pos = data_start + data_size;
  }
  // As for RAR 5, without an end header only a file left open shows that another volume follows.
  facts.more = facts.is_volume && walk.open_split;
  return facts;
}

Result<VolumeFacts> walk_volume(const Volume& volume, int number, SetWalk& walk) {
  auto head = volume.read(0, std::min<std::uint64_t>(kSignature5.size(), volume.size()));
  if (!head)
    return fail(head.error());
  const auto starts_with = [&](std::string_view signature) {
    return head->size() >= signature.size() && std::equal(signature.begin(), signature.end(), head->begin());
  };
  // The signatures differ in their seventh byte, 01 or 00, so at most one matches. A file shorter
  // than a signature matches neither.
  const int format = starts_with(kSignature5) ? 5 : starts_with(kSignature4) ? 4 : 0;
  if (format == 0)
    return fail(damaged(volume.path(), "not a RAR archive"));
  // A set cannot change format midway; the first volume fixes it.
  if (number > 0 && format != walk.index.format)
    return fail(damaged(volume.path(), fmt::format("is not volume {} of the set", number + 1)));
  walk.index.format = format;
  return format == 5 ? walk_volume5(volume, number, walk) : walk_volume4(volume, number, walk);
}

// The name of the volume after `name`: the number at the end of the name without its extension counted up
// ("game.part1.ovk" -> "game.part2.ovk", "part09" -> "part10"); with `old_style` (RAR 4 sets numbered by
// extension) "x.rar" -> "x.r00" -> "x.r01". None when the name has no number to count.
std::optional<std::string> next_volume_name(const std::string& name, bool old_style) {
  const auto dot = name.rfind('.');
  const bool has_ext = dot != std::string::npos && dot != 0;
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  std::string next = name;
  if (old_style) {  // "x.rar" -> "x.r00" -> ... -> "x.r99" -> "x.s00"
    const auto n = next.size();
    // Needs a dot and at least three characters after it, because the last three are rewritten.
    if (!has_ext || n - dot < 4)
      return std::nullopt;
    if (!is_digit(next[n - 1]) || !is_digit(next[n - 2])) {
      next.replace(n - 2, 2, "00");
      return next;
    }
    int value = (next[n - 2] - '0') * 10 + (next[n - 1] - '0') + 1;
    // After 99 the letter moves on and the digits start again at 00.
    if (value == 100) {
      value = 0;
      ++next[n - 3];
    }
    next[n - 2] = char('0' + value / 10);
    next[n - 1] = char('0' + value % 10);
    return next;
  }
  const auto end = has_ext ? dot : next.size();
  auto i = end;
  // Adds one with carry, from the right. "part19" turns 9 into 0, then 1 into 2, and returns
  // "part20".
  while (i > 0 && is_digit(next[i - 1])) {
    --i;
    if (next[i] != '9') {
      ++next[i];
      return next;
    }
    next[i] = '0';
  }
  if (i == end)
    return std::nullopt;  // no number to count
  // Every digit was a 9 and is now 0, so the number grows by one place: "part99" became "part00"
  // and now "part100".
  next.insert(i, "1");
  return next;
}

// The set's first volume: the number at the end of the name set to 1, in the same width.
std::optional<std::string> first_volume_name(const std::string& name) {
  const auto dot = name.rfind('.');
  const auto stem_end = dot == std::string::npos || dot == 0 ? name.size() : dot;
  auto digits = stem_end;
  while (digits > 0 && name[digits - 1] >= '0' && name[digits - 1] <= '9')
    --digits;
  if (digits == stem_end)
    return std::nullopt;
  // "game.part07.ovk" has two digits, giving one "0" and then "1": "game.part01.ovk".
  return name.substr(0, digits) + std::string(stem_end - digits - 1, '0') + "1" + name.substr(stem_end);
}

// Answers with an index that has only `first` set, no volumes and no entries, so the caller can
// start again from that path. Sets numbered by extension get an error instead, since their first
// volume has no number in its name.
Result<ArchiveIndex> later_volume(const fs::path& archive, const VolumeFacts& facts) {
  const auto first = facts.old_names ? std::nullopt : first_volume_name(archive.filename().string());
  if (!first)
    return fail(
        make_error(ExitCode::Open,
                   fmt::format("{} is a later volume of a set; extract its first volume", archive.string())));
  ArchiveIndex index;
  index.first = archive.parent_path() / *first;
  if (!platform::stat(*index.first)
           .map([](auto s) { return s.type == platform::FileType::Regular; })
           .value_or(false))
    return fail(
        make_error(ExitCode::Open, fmt::format("{} is a later volume of a set whose first volume {} is "
                                               "missing",
                                               archive.string(), index.first->string())));
  return index;
}

}  // namespace

// Fails as a whole: an error in any volume gives no partial index. The spans refer to volumes by
// number, which is why each one is appended in the order it was walked.
Result<ArchiveIndex> index_archive(const fs::path& archive) {
  SetWalk walk;
  auto path = archive;
  for (int number = 0;; ++number) {
    auto volume = Volume::open(path);
    if (!volume && number > 0)
      return fail(make_error(ExitCode::Open, fmt::format("{}: volume {} of the set is missing: {}",
                                                         archive.string(), number + 1, volume.error())));
    if (!volume)
      return fail(volume.error());
    VESSIQ_TRY_ASSIGN(const auto facts, walk_volume(*volume, number, walk));
    // Must come before the volume is added, as the answer is then a different index that does not
    // use this walk.
    if (number == 0 && facts.later)
      return later_volume(archive, facts);
    walk.index.volumes.push_back(std::move(*volume).release());
    if (!facts.more)
      break;
    const auto next = next_volume_name(path.filename().string(), facts.old_names);
    if (!next || number + 1 >= kMaxVolumes)
      return fail(
          make_error(ExitCode::Open, fmt::format("{}: cannot name the volume after it", path.string())));
    path = path.parent_path() / *next;
  }
  // The last volume says that nothing follows, yet a file is still open. An open split implies an
  // entry, so `back()` is valid.
  if (walk.open_split)
    return fail(damaged(walk.index.volumes.back().path,
                        fmt::format("the last volume ends inside {}", walk.index.entries.back().name)));
  // A member is not moved implicitly on return; without `std::move` the index, with its open
  // files, would have to be copied.
  return std::move(walk.index);
}

}  // namespace vessiq::unrar
