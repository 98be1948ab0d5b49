// unrar: extracts a RAR 4 or RAR 5 archive, as the launcher runs it:
//
//   unrar x ARCHIVE -y -o DESTINATION/
//
// Exactly that argument list; anything else is refused. Standard input is never read. Prints one line per
// entry on standard output and, on failure, one message on standard error; the exit codes are in
// exit_code.hpp.

#include <fcntl.h>
#include <unistd.h>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "archive_index.hpp"
#include "exit_code.hpp"
#include "extract.hpp"
#include "platform/fs.hpp"

namespace {

using namespace vessiq;
using namespace vessiq::unrar;

constexpr std::string_view kUsage = "usage: unrar x ARCHIVE -y -o DESTINATION/\n";

// Stored data is read through a mapping: a volume that another process cuts short while it is read raises
// SIGBUS, which ends the program with a message instead of a crash.
void on_sigbus(int) {
  constexpr std::string_view message = "unrar: an archive volume became shorter while it was read\n";
  [[maybe_unused]] const auto written = ::write(STDERR_FILENO, message.data(), message.size());
  ::_exit(int(ExitCode::Fatal));
}

bool is_launcher_command(int argc, char** argv) {
  return argc == 6 && std::string_view(argv[1]) == "x" && argv[2][0] != '\0' &&
         std::string_view(argv[3]) == "-y" && std::string_view(argv[4]) == "-o" &&
         std::string_view(argv[5]).ends_with('/');
}

Result<void> run(const std::filesystem::path& archive_arg, const std::filesystem::path& destination) {
  auto archive = platform::canonicalize(archive_arg);
  if (!archive)
    return fail(
        make_error(ExitCode::Open, fmt::format("cannot open {}: {}", archive_arg.string(), archive.error())));
  VESSIQ_TRY_ASSIGN(const auto index, index_archive(*archive));
  if (index.first) {
    std::printf("%s is a later volume; it is extracted with the first, %s\nAll OK\n", archive->c_str(),
                index.first->c_str());
    return {};
  }
  VESSIQ_TRY_ASSIGN(const auto dest, DestTree::open(destination));
  std::printf("Extracting from %s\n", archive->c_str());
  VESSIQ_TRY(extract_archive(index, dest, stdout));
  std::printf("All OK\n");
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // A prompt must never wait for an answer: standard input is the empty device from the start.
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0 || ::dup2(null, STDIN_FILENO) < 0) {
    std::fprintf(stderr, "unrar: cannot detach standard input: %s\n", std::strerror(errno));
    return int(ExitCode::Fatal);
  }
  ::close(null);
  // RAR 4 names are converted to the locale's character set; only UTF-8 keeps every name.
  if (std::setlocale(LC_ALL, "C.UTF-8") == nullptr) {
    std::fprintf(stderr, "unrar: the C.UTF-8 locale is not available\n");
    return int(ExitCode::Fatal);
  }
  if (!is_launcher_command(argc, argv)) {
    std::fputs(kUsage.data(), stderr);
    return int(ExitCode::Usage);
  }
  std::signal(SIGBUS, on_sigbus);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string destination = argv[5];
  while (destination.size() > 1 && destination.ends_with('/'))
    destination.pop_back();
  const auto result = run(argv[2], destination);
  std::fflush(stdout);
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().chain().c_str());
    return int(exit_code_of(result.error()));
  }
  return int(ExitCode::Ok);
}
