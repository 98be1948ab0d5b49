// library_bench: the speed of the local library against `find` over the same tree, in one run.
//
// 1. `list_game_files` over one game of 100,000 files in 1,000 folders, against
//    `find <game> -printf '%s\n' > /dev/null`. Target: at most 1.5 times the time of find.
// 2. A full scan (`scan_local_library`) of 500 game folders that have not changed since the last scan, against
//    find over the whole game directory. Target: no recursive walk and at most 0.2 s. Each game holds a broken
//    link below its top level after the first scan: a walk of any game would fail the scan with
//    `FileSizeDetermination`, so a scan that succeeds has walked nothing.
//
// Usage: library_bench [folder for the trees]   (default: the system's temporary folder)
// Times are the best of five runs after one warm-up run. Exits 1 when a target is missed.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <string>

#include "log/log.hpp"
#include "peer/catalog.hpp"
#include "peer/library/index.hpp"
#include "peer/library/listing.hpp"
#include "peer/library/scan.hpp"
#include "rt/runtime.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace library = vessiq::peer::library;
using Clock = std::chrono::steady_clock;

void write_file(const stdfs::path& path, std::size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(path.c_str());
    std::exit(2);
  }
  const std::string data(size, 'x');
  if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
    std::exit(2);
  ::close(fd);
}

template <class F>
double best_of(F&& run) {
  run();  // warm-up
  double best = 1e9;
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

double time_find(const stdfs::path& dir) {
  const std::string command = fmt::format("find '{}' -printf '%s\\n' > /dev/null", dir.string());
  return best_of([&] {
    if (std::system(command.c_str()) != 0)
      std::exit(2);
  });
}

}  // namespace

int main(int argc, char** argv) {
  vessiq::log::init_stdout(vessiq::log::Filter(vessiq::log::Level::Error));
  const stdfs::path base = argc > 1 ? stdfs::path(argv[1]) : stdfs::temp_directory_path();
  std::string pattern = (base / "library-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 2;
  }
  const stdfs::path root = pattern;
  bool ok = true;

  // 1. Listing.
  const stdfs::path listing_dir = root / "listing";
  for (int d = 0; d < 1000; ++d) {
    const stdfs::path folder = listing_dir / "big" / fmt::format("dir{:04}", d);
    stdfs::create_directories(folder);
    for (int f = 0; f < 100; ++f)
      write_file(folder / fmt::format("file{:03}.bin", f), static_cast<std::size_t>(f % 7));
  }
  std::size_t listed = 0;
  const double listing = best_of([&] {
    const auto files = library::list_game_files_blocking("big", listing_dir);
    if (!files)
      std::exit(2);
    listed = files->size();
  });
  const double find_listing = time_find(listing_dir / "big");
  const double ratio = listing / find_listing;
  const bool listing_ok = ratio <= 1.5;
  ok = ok && listing_ok;
  fmt::print("listing of 100,000 files in 1,000 folders ({} records): list_game_files {:.4f} s, find {:.4f} s, "
             "ratio {:.2f} (target <= 1.50): {}\n",
             listed, listing, find_listing, ratio, listing_ok ? "ok" : "MISSED");

  // 2. Unchanged rescan of 500 games.
  const stdfs::path games = root / "games";
  const stdfs::path state = root / "state";
  vessiq::peer::CatalogIds ids;
  for (int g = 0; g < 500; ++g) {
    const std::string id = fmt::format("game{:03}", g);
    ids.insert(id);
    const stdfs::path game = games / id;
    stdfs::create_directories(game / "data" / "sub");
    write_file(game / "game.ovk", 1000);
    write_file(game / "version.ini", 8);
    for (int f = 0; f < 40; ++f)
      write_file(game / "data" / "sub" / fmt::format("f{:02}", f), 10);
  }
  vessiq::rt::Runtime runtime(4);
  auto scan = [&] { return runtime.block_on(library::scan_local_library(games, state, ids)); };
  const auto first = scan();
  if (!first || first->summaries.size() != 500) {
    fmt::print("first scan failed\n");
    return 2;
  }
  // From now on a walk of any game fails the scan.
  for (int g = 0; g < 500; ++g)
    stdfs::create_symlink(root / "nowhere", games / fmt::format("game{:03}", g) / "data" / "sub" / "broken");
  bool walked = false;
  std::uint64_t revision = 0;
  const double rescan = best_of([&] {
    const auto again = scan();
    walked = walked || !again;
    if (again)
      revision = again->revision;
  });
  const double find_games = time_find(games);
  const bool rescan_ok = !walked && revision == first->revision && rescan <= 0.2;
  ok = ok && rescan_ok;
  fmt::print("full scan of 500 unchanged games ({} files): scan_local_library {:.4f} s, find {:.4f} s, "
             "recursive walk: {}, revision unchanged: {} (target <= 0.2 s, no walk): {}\n",
             500 * 44, rescan, find_games, walked ? "yes" : "no", revision == first->revision ? "yes" : "no",
             rescan_ok ? "ok" : "MISSED");

  std::error_code ec;
  stdfs::remove_all(root, ec);
  return ok ? 0 : 1;
}
