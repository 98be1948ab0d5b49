/*
 * Writes and reads small tar archives held whole in memory, and renders a folder tree as text that
 * tests can compare. `write_tar` and `extract_tar` share one layout: a 512-byte header, then the
 * content padded to full blocks, with zero blocks at the end. `TarUnpacker::unpack` puts
 * `extract_tar` behind switches that delay, refuse or block a chosen archive.
 */
#include "support/test_archive.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/fs.hpp"
#include "rt/time.hpp"

namespace vessiq::install_test {
namespace {

constexpr std::size_t kBlock = 512;

// Writes `width - 1` zero-padded digits and a NUL: 0755 in a field of 8 becomes "0000755". The
// value must fit those digits, since only the leading ones are copied.
void put_octal(char* field, std::size_t width, std::uint64_t value) {
  const std::string digits = fmt::format("{:0{}o}", value, width - 1);
  std::memcpy(field, digits.data(), width - 1);
  field[width - 1] = '\0';
}

// Stops at the first byte that is no octal digit, so a field without digits reads as 0.
std::uint64_t get_octal(const char* field, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width && field[i] >= '0' && field[i] <= '7'; ++i)
    value = value * 8 + (field[i] - '0');
  return value;
}

}  // namespace

void write_tar(const fs::path& archive, const std::vector<TarEntry>& entries) {
  std::string out;
  for (const auto& entry : entries) {
    const bool is_dir = entry.name.ends_with('/');
    char header[kBlock] = {};
    // A name of 100 bytes fills the field without a NUL, which is why the reader uses `strnlen`;
    // longer names are cut.
    std::memcpy(header, entry.name.data(), std::min<std::size_t>(entry.name.size(), 100));
    put_octal(header + 100, 8, is_dir ? 0755 : 0644);
    put_octal(header + 108, 8, 0);
    put_octal(header + 116, 8, 0);
    put_octal(header + 124, 12, is_dir ? 0 : entry.content.size());
    put_octal(header + 136, 12, 1700000000);
    header[156] = is_dir ? '5' : '0';
    std::memcpy(header + 257, "ustar", 6);
    std::memcpy(header + 263, "00", 2);
    // The checksum counts its own field as spaces, so this comes after all other fields are set
    // and before the sum.
    std::memset(header + 148, ' ', 8);
    unsigned sum = 0;
    for (const char c : header)
      sum += static_cast<unsigned char>(c);
    const std::string checksum = fmt::format("{:06o}", sum);
    std::memcpy(header + 148, checksum.data(), 6);
    header[154] = '\0';
    out.append(header, kBlock);
    if (!is_dir) {
      out += entry.content;
      // 5 bytes of content get 507 of padding; the outer modulo keeps a multiple of 512 from
      // gaining a whole extra block.
      out.append((kBlock - entry.content.size() % kBlock) % kBlock, '\0');
    }
  }
  out.append(2 * kBlock, '\0');
  std::ofstream(archive, std::ios::binary) << out;
}

Result<void> extract_tar(const fs::path& archive, const fs::path& destination) {
  VESSIQ_TRY_ASSIGN(const std::string data, platform::read_file(archive));
  VESSIQ_TRY(platform::create_dir_all(destination));
  for (std::size_t at = 0; at + kBlock <= data.size();) {
    const char* header = data.data() + at;
    if (std::all_of(header, header + kBlock, [](char c) { return c == '\0'; }))
      return {};
    const std::string name(header, strnlen(header, 100));
    const std::uint64_t size = get_octal(header + 124, 12);
    at += kBlock;
    // Refuses ".." anywhere in the name, so "a..b" fails too. Entries extracted earlier stay on
    // disk.
    if (name.empty() || name.starts_with('/') || name.find("..") != std::string::npos)
      return fail("unsafe archive entry {}", name);
    const fs::path target = destination / name;
    if (header[156] == '5') {
      VESSIQ_TRY(platform::create_dir_all(target));
    } else {
      if (at + size > data.size())
        return fail("truncated archive {}", archive.string());
      VESSIQ_TRY(platform::create_dir_all(target.parent_path()));
      VESSIQ_TRY_ASSIGN(auto file, platform::File::create(target));
      VESSIQ_TRY(file.write_all(std::string_view(data).substr(at, size)));
      // Rounds up to whole blocks: 513 bytes advance by 1024, an empty file by 0.
      at += (size + kBlock - 1) / kBlock * kBlock;
    }
  }
  // Reached when the data runs out before a zero block, as with an empty file.
  return fail("archive {} has no end marker", archive.string());
}

rt::Task<Result<void>> TarUnpacker::unpack(fs::path archive, fs::path destination) {
  const std::string name = archive.filename().string();
  {
    std::lock_guard lock(mutex_);
    // Recorded before the delay and the refusal, so `calls` also lists attempts that fail.
    calls_.push_back(name);
  }
  if (delay.count() > 0)
    co_await rt::sleep(delay);
  if (name == fail_on)
    co_return fail("test unpacker refused {}", name);
  auto result = co_await rt::spawn_blocking([&] { return extract_tar(archive, destination); });
  // Blocks only after a successful extraction, so whoever reads "blocked" from `block_fd` finds
  // the files in place. The loop holds the thread itself and never returns.
  if (result && name == block_on) {
    [[maybe_unused]] const auto written = ::write(block_fd, "blocked\n", 8);
    for (;;)
      std::this_thread::sleep_for(std::chrono::hours(1));
  }
  co_return result;
}

std::vector<std::string> TarUnpacker::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::string snapshot_tree(const fs::path& root) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root, ec)))
    return "<missing>";
  std::vector<std::string> lines;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = it->path().lexically_relative(root).string();  // never through a link
    const auto status = it->symlink_status();
    if (fs::is_symlink(status)) {
      lines.push_back(fmt::format("L {} -> {}", rel, fs::read_symlink(it->path()).string()));
    } else if (fs::is_directory(status)) {
      lines.push_back(fmt::format("D {}", rel));
    } else {
      const auto content = platform::read_file(it->path());
      lines.push_back(fmt::format("F {} [{}]", rel, content ? *content : "<unreadable>"));
    }
  }
  // Directory iteration has no specified order, so sorting makes equal trees give equal text.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& line : lines)
    out += line + "\n";
  return out;
}

}  // namespace vessiq::install_test
