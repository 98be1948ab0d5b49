// unrar_bench: extraction speed of our `unrar` beside `cp` of the same bytes.
//
//   unrar_bench [--size MiB] [--rounds N] [--dir DIR] [--unrar PATH]
//
// Writes one stored RAR 5 archive holding a single file of pseudo-random bytes (1 GiB by default) and the
// same file on its own, then per round copies the file with `cp` and extracts the archive with `unrar x
// ARCHIVE -y -o DEST/`, both from the page cache into a fresh folder on the same file system, and prints the
// median speed of each and the median of the rounds' ratios. The files stay in DIR (default: a new folder
// under the temporary directory) only while the bench runs.

#include <fcntl.h>
#include <libdeflate.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kChunk = 4 << 20;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "unrar_bench: %s\n", message.c_str());
  std::exit(1);
}

// The payload, chunk by chunk: xorshift64 output, the same for the same seed.
class Payload {
 public:
  explicit Payload(std::uint64_t size) : left_(size), chunk_(kChunk) {}
  std::string_view next() {
    const auto size = std::min<std::uint64_t>(left_, chunk_.size());
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
      state_ ^= state_ << 13;
      state_ ^= state_ >> 7;
      state_ ^= state_ << 17;
      std::memcpy(chunk_.data() + i, &state_, 8);
    }
    left_ -= size;
    return {chunk_.data(), std::size_t(size)};
  }
  bool done() const { return left_ == 0; }

 private:
  std::uint64_t left_;
  std::uint64_t state_ = 0x9e3779b97f4a7c15u;
  std::vector<char> chunk_;
};

std::string vint(std::uint64_t value) {
  std::string out;
  do {
    out.push_back(char((value & 0x7f) | (value > 0x7f ? 0x80 : 0)));
    value >>= 7;
  } while (value != 0);
  return out;
}

// A RAR 5 block: CRC32, size, then type, flags and the rest (see tests/tools/mkrar.py).
std::string block(std::uint64_t type, std::uint64_t flags, const std::string& rest) {
  const auto body = vint(type) + vint(flags) + rest;
  const auto head = vint(body.size()) + body;
  const auto crc = libdeflate_crc32(0, head.data(), head.size());
  std::string out(4, '\0');
  std::memcpy(out.data(), &crc, 4);  // little-endian host
  return out + head;
}

void write_files(const fs::path& payload_path, const fs::path& archive_path, std::uint64_t size) {
  std::ofstream payload(payload_path, std::ios::binary);
  std::uint32_t crc = 0;
  for (Payload p(size); !p.done();) {
    const auto chunk = p.next();
    crc = libdeflate_crc32(crc, chunk.data(), chunk.size());
    payload.write(chunk.data(), std::streamsize(chunk.size()));
  }
  std::string crc_bytes(4, '\0');
  std::memcpy(crc_bytes.data(), &crc, 4);
  const std::string name = "payload.bin";
  // File header: data area present (0x2); fields: file flags (CRC32 present), unpacked size, attributes,
  // CRC32, compression 0 (stored), host Unix, name.
  const auto file_fields =
      vint(0x4) + vint(size) + vint(0100644) + crc_bytes + vint(0) + vint(1) + vint(name.size()) + name;
  std::ofstream archive(archive_path, std::ios::binary);
  archive << std::string("Rar!\x1a\x07\x01\x00", 8) << block(1, 0, vint(0))
          << block(2, 0x2, vint(size) + file_fields);
  for (Payload p(size); !p.done();) {
    const auto chunk = p.next();
    archive.write(chunk.data(), std::streamsize(chunk.size()));
  }
  archive << block(5, 0, vint(0));
  if (!payload || !archive)
    die("cannot write the bench files");
}

// Runs a program to its end; returns the seconds it took.
double timed_run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
    die("cannot start " + args[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    die(args[0] + " failed");
  return seconds;
}

void read_through(const fs::path& path) {  // brings a file into the page cache
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buffer(kChunk);
  while (in.read(buffer.data(), std::streamsize(buffer.size())) || in.gcount() > 0) {
  }
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = 1024;
  int rounds = 5;
  fs::path dir;
  std::string unrar = UNRAR_PROGRAM;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc)
      die("usage: unrar_bench [--size MiB] [--rounds N] [--dir DIR] [--unrar PATH]");
    if (arg == "--size")
      mib = std::stoull(argv[++i]);
    else if (arg == "--rounds")
      rounds = std::max(1, std::stoi(argv[++i]));
    else if (arg == "--dir")
      dir = argv[++i];
    else if (arg == "--unrar")
      unrar = argv[++i];
    else
      die("unknown option " + arg);
  }
  if (dir.empty()) {
    std::string pattern = (fs::temp_directory_path() / "unrar-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      die("cannot make a temporary folder");
    dir = pattern;
  }
  fs::create_directories(dir);
  const auto payload = dir / "payload.bin";
  const auto archive = dir / "bench.rar";
  const auto out = dir / "out";
  const std::uint64_t size = mib << 20;
  write_files(payload, archive, size);
  read_through(payload);
  read_through(archive);

  std::vector<double> cp_seconds, unrar_seconds;
  for (int round = 0; round < rounds; ++round) {
    const auto run_cp = [&] {
      fs::create_directories(out);
      cp_seconds.push_back(timed_run({"cp", payload.string(), (out / "payload.bin").string()}));
    };
    const auto run_unrar = [&] {
      unrar_seconds.push_back(timed_run({unrar, "x", archive.string(), "-y", "-o", out.string() + "/"}));
    };
    // Alternate the order, and start each run on an empty folder with nothing left to write back.
    for (int step = 0; step < 2; ++step) {
      fs::remove_all(out);
      ::sync();
      if ((round + step) % 2 == 0)
        run_cp();
      else
        run_unrar();
    }
  }
  fs::remove_all(dir);

  const double mb = double(size) / 1e6;
  const double cp_speed = mb / median(cp_seconds);
  const double unrar_speed = mb / median(unrar_seconds);
  std::printf("extract %llu MiB, stored, %d rounds\n", static_cast<unsigned long long>(mib), rounds);
  std::printf("cp:    %8.0f MB/s (median)\n", cp_speed);
  std::printf("unrar: %8.0f MB/s (median)\n", unrar_speed);
  std::vector<double> ratios;  // round by round, which holds when the machine's speed drifts
  for (int round = 0; round < rounds; ++round)
    ratios.push_back(cp_seconds[std::size_t(round)] / unrar_seconds[std::size_t(round)]);
  std::printf("ratio: %.2f x cp (median of the rounds' ratios; target >= 0.80)\n", median(ratios));
  return 0;
}
