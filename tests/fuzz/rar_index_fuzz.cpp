// Walks arbitrary bytes as the headers of a RAR archive, as `unrar` does before it extracts anything. Any
// result is fine except a crash, a hang, an error without a message, or a data range outside its volume.
// The input is written to a file whose name has no volume number, so no other file is ever opened.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "archive_index.hpp"

namespace {

std::string scratch_dir;

// The folder of the input file, removed when the fuzzer exits.
std::string scratch_file() {
  scratch_dir = (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + std::string("/rar-fuzz-XXXXXX");
  if (::mkdtemp(scratch_dir.data()) == nullptr)
    std::abort();
  std::atexit([] {
    ::unlink((scratch_dir + "/archive.rar").c_str());
    ::rmdir(scratch_dir.c_str());
  });
  return scratch_dir + "/archive.rar";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const std::string path = scratch_file();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, data, size) != ssize_t(size) || ::close(fd) != 0)
    std::abort();
  const auto index = vessiq::unrar::index_archive(path);
  if (!index) {
    if (index.error().message().empty())
      std::abort();
    return 0;
  }
  for (const auto& entry : index->entries) {
    for (const auto& span : entry.data) {
      const auto& volume = index->volumes.at(span.volume);
      if (span.offset > volume.size || span.size > volume.size - span.offset)
        std::abort();
    }
  }
  return 0;
}
