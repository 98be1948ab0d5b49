// The `unrar` program, run as the launcher runs it, on archives that mkrar.py writes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

extern char** environ;

namespace vessiq::unrar {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;

struct Run {
  int exit_code = -1;  // -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// Runs a program with standard input a pipe that stays open and empty, so a program that reads it would wait;
// the wait is bounded and fails the test.
Run run(const std::vector<std::string>& args, const fs::path& scratch) {
  const auto out_path = scratch / "stdout.txt";
  const auto err_path = scratch / "stderr.txt";
  int input[2];
  EXPECT_EQ(::pipe2(input, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  std::vector<char*> argv;
  for (const auto& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  Run result;
  if (spawned != 0) {
    ::close(input[1]);
    ADD_FAILURE() << "cannot start " << args[0];
    return result;
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << args[0] << " did not end";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::close(input[1]);
  if (WIFEXITED(status))
    result.exit_code = WEXITSTATUS(status);
  result.out = read_text(out_path);
  result.err = read_text(err_path);
  return result;
}

// mkrar.py with `args`; returns the files it wrote.
std::vector<fs::path> mkrar(const std::vector<std::string>& args, const fs::path& scratch) {
  std::vector<std::string> argv{PYTHON3, MKRAR};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto made = run(argv, scratch);
  EXPECT_EQ(made.exit_code, 0) << made.err;
  std::vector<fs::path> files;
  for (std::size_t start = 0, end; (end = made.out.find('\n', start)) != std::string::npos; start = end + 1)
    files.emplace_back(made.out.substr(start, end - start));
  return files;
}

Run unrar(const fs::path& archive, const fs::path& dest, const fs::path& scratch) {
  return run({UNRAR, "x", archive.string(), "-y", "-o", dest.string() + "/"}, scratch);
}

// Every entry below `root`, by relative path: "d" for a folder, "l:" and the target for a link, else "f:" and
// the content.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> entries;
  if (!fs::exists(fs::symlink_status(root)))
    return entries;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = fs::relative(it->path(), root).string();
    if (it->is_symlink())
      entries[rel] = "l:" + fs::read_symlink(it->path()).string();
    else if (it->is_directory())
      entries[rel] = "d";
    else
      entries[rel] = "f:" + read_text(it->path());
  }
  return entries;
}

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 engine(seed);
  std::string bytes(size, '\0');
  for (auto& c : bytes)
    c = char(engine());
  return bytes;
}

// A tree with what games bring: nested and empty folders, an empty file, UTF-8 names, an executable, a file
// of a few hundred kilobytes.
void make_game_tree(const TempDir& dir, const fs::path& root) {
  const auto write = [&](const std::string& name, const std::string& content) {
    dir.write(fs::relative(root / name, dir.path()).string(), content);
  };
  write("account_name.txt", "Commander");
  write("language.txt", "english");
  write("empty.bin", "");
  write("bin/start.sh", "#!/bin/sh\necho start\n");
  fs::permissions(root / "bin/start.sh", fs::perms::owner_exec, fs::perm_options::add);
  write("data/levels/level1.dat", random_bytes(300000, 1));
  write("Grafik für Äther/Ünïcödé 名前.txt", "Texturen\n");
  fs::create_directories(root / "saves/empty");
}

void flip_byte(const fs::path& file, std::size_t offset) {
  auto bytes = read_text(file);
  bytes.at(offset) ^= 0x01;
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(Unrar, ExtractsTreesByteIdentical) {
  struct Case {
    std::string_view name;
    std::vector<std::string> options;
    std::size_t volumes;
  };
  const Case cases[] = {
      {"RAR 5", {}, 1},
      {"RAR 4", {"-4"}, 1},
      {"RAR 5 from Windows", {"--host", "win"}, 1},
      {"RAR 4 from Windows", {"-4", "--host", "win"}, 1},
      {"RAR 5 volumes", {"--volume-size", "65536"}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto tree = dir / "tree";
    make_game_tree(dir, tree);
    auto args = c.options;
    args.insert(args.end(), {(dir / "game.ovk").string(), "--dir", tree.string()});
    const auto volumes = mkrar(args, dir.path());
    ASSERT_EQ(volumes.size(), c.volumes);

    const auto ran = unrar(volumes.front(), dir / "dest", dir.path());
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    EXPECT_EQ(ran.err, "");
    EXPECT_EQ(snapshot(dir / "dest"), snapshot(tree));
    const bool from_windows = std::find(c.options.begin(), c.options.end(), "win") != c.options.end();
    const auto mode = fs::status(dir / "dest/bin/start.sh").permissions();
    EXPECT_EQ((mode & fs::perms::owner_exec) != fs::perms::none, !from_windows);
    // One line per entry and a last line.
    EXPECT_NE(ran.out.find("Extracting  data/levels/level1.dat  OK\n"), std::string::npos) << ran.out;
    EXPECT_NE(ran.out.find("Creating    saves/empty  OK\n"), std::string::npos) << ran.out;
    EXPECT_TRUE(ran.out.ends_with("All OK\n")) << ran.out;
  }
}

// A file of several copy windows, whose checksum is computed beside the copy, extracted on the archive's file
// system (copied by the kernel) and on a memory file system (written from memory).
TEST(Unrar, LargeStoredFileOnEitherFileSystem) {
  TempDir dir;
  dir.write("tree/big.bin", random_bytes(9 << 20, 3));
  const auto archive =
      mkrar({(dir / "big.rar").string(), "--dir", (dir / "tree").string()}, dir.path()).front();
  std::vector<fs::path> destinations{dir / "dest"};
  std::string shm = "/dev/shm/vessiq-unrar-XXXXXX";
  if (fs::is_directory("/dev/shm") && ::mkdtemp(shm.data()) != nullptr)
    destinations.emplace_back(shm);
  for (const auto& dest : destinations) {
    SCOPED_TRACE(dest.string());
    const auto ran = unrar(archive, dest, dir.path());
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    EXPECT_EQ(snapshot(dest), snapshot(dir / "tree"));
  }
  if (destinations.size() > 1)
    fs::remove_all(destinations.back());
}

TEST(Unrar, VolumeSets) {
  TempDir dir;
  dir.write("tree/a.bin", random_bytes(10000, 2));
  // 4990 data bytes per volume: the third volume holds 20 bytes and is far shorter than 512 bytes.
  const auto volumes = mkrar(
      {"--volume-size", "4990", (dir / "set.ovk").string(), "--dir", (dir / "tree").string()}, dir.path());
  ASSERT_EQ(volumes.size(), 3u);
  EXPECT_EQ(volumes[0].filename(), "set.part1.ovk");
  EXPECT_LT(fs::file_size(volumes[2]), 512u);

  const auto first = unrar(volumes[0], dir / "dest", dir.path());
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(snapshot(dir / "dest"), snapshot(dir / "tree"));

  // A later volume given alone is extracted with the first one and leaves the destination alone.
  const auto later = unrar(volumes[1], dir / "later", dir.path());
  EXPECT_EQ(later.exit_code, 0) << later.err;
  EXPECT_NE(later.out.find("is a later volume"), std::string::npos) << later.out;
  EXPECT_FALSE(fs::exists(dir / "later"));

  fs::remove(volumes[0]);
  const auto orphan = unrar(volumes[1], dir / "later", dir.path());
  EXPECT_EQ(orphan.exit_code, 6);
  EXPECT_NE(orphan.err.find("whose first volume"), std::string::npos) << orphan.err;
}

TEST(Unrar, RefusesAnyOtherArgumentList) {
  TempDir dir;
  const auto archive = mkrar({(dir / "a.rar").string(), "f:a.txt=x"}, dir.path()).front().string();
  const auto dest = (dir / "dest").string();
  const std::vector<std::vector<std::string>> lists = {
      {},
      {"x", archive},
      {"x", archive, "-y", "-o", dest},
      {"x", archive, "-y", "-o", dest + "/", "extra"},
      {"e", archive, "-y", "-o", dest + "/"},
      {"x", archive, "-o", "-y", dest + "/"},
      {"x", archive, "-y", "-o+", dest + "/"},
      {"x", "", "-y", "-o", dest + "/"},
  };
  for (const auto& list : lists) {
    std::vector<std::string> argv{UNRAR};
    argv.insert(argv.end(), list.begin(), list.end());
    const auto ran = run(argv, dir.path());
    EXPECT_EQ(ran.exit_code, 7) << list.size();
    EXPECT_EQ(ran.err, "usage: unrar x ARCHIVE -y -o DESTINATION/\n");
    EXPECT_FALSE(fs::exists(dest));
  }
}

// Each case writes an archive into a sandbox that holds the destination and, beside it, a folder "outside"
// with one file. The extraction must fail with `code` and `message` on standard error and leave everything
// outside the destination as it was.
TEST(Unrar, HostileArchivesWriteNothingOutside) {
  struct Case {
    std::string_view name;
    std::vector<std::string> specs;  // "{out}" stands for the outside folder
    int code;
    std::string_view message;
  };
  const Case cases[] = {
      {"dot-dot name", {"f:ok.txt=1", "f:../x.txt=pwn"}, 2, "cannot extract ../x.txt: the name leads out"},
      {"dot-dot inside a name", {"f:a/../../x.txt=pwn"}, 2, "the name leads out of the destination"},
      {"absolute name", {"f:{out}/abs.txt=pwn"}, 2, "the name is absolute"},
      {"link out, then a file through it",
       {"l:link={out}", "f:link/pwn.txt=pwn"},
       2,
       "cannot extract link: it is a symbolic link (to "},
      {"relative link out", {"l:up=../outside", "f:up/pwn.txt=pwn"}, 2, "it is a symbolic link"},
      {"hard link to an outside file",
       {"h:hl={out}/target.txt"},
       2,
       "cannot extract hl: its hard link target"},
      {"hard link up and out",
       {"h:hl=../outside/target.txt"},
       2,
       "its hard link target ../outside/target.txt is "
       "refused: the name leads out"},
      {"hard link to a missing file", {"h:hl=nothing.txt"}, 2, "the link's target is not"},
      {"dot-dot with backslashes", {"f:ok.txt=1", "f:..\\x.txt=pwn"}, 2, "the name leads out"},
      {"a drive", {"f:C:\\x.txt=pwn"}, 2, "the name begins with a drive"},
  };
  for (const bool rar4 : {false, true}) {
    for (const auto& c : cases) {
      const bool hard_link = c.specs.front().starts_with("h:");
      if (rar4 && hard_link)
        continue;  // RAR 4 has no hard links
      SCOPED_TRACE(std::string(c.name) + (rar4 ? " (RAR 4)" : " (RAR 5)"));
      TempDir dir;
      dir.write("outside/target.txt", "keep");
      const auto outside = dir / "outside";
      std::vector<std::string> args;
      if (rar4)
        args.push_back("-4");
      args.push_back((dir / "a.rar").string());
      for (auto spec : c.specs) {
        if (const auto at = spec.find("{out}"); at != std::string::npos)
          spec.replace(at, 5, outside.string());
        args.push_back(spec);
      }
      const auto archive = mkrar(args, dir.path()).front();
      const auto before = snapshot(outside);
      const auto ran = unrar(archive, dir / "dest", dir.path());
      EXPECT_EQ(ran.exit_code, c.code);
      EXPECT_NE(ran.err.find(c.message), std::string::npos) << ran.err;
      EXPECT_EQ(snapshot(outside), before);
      EXPECT_EQ(fs::hard_link_count(outside / "target.txt"), 1u);
      EXPECT_FALSE(fs::exists(dir / "x.txt"));
      EXPECT_FALSE(fs::exists(dir / "dest/link/pwn.txt"));
    }
  }
}

// Windows-made archives separate folders with "\": RAR 4 names always, RAR 5 names when a tool wrote them so.
// Both formats give the same folders; no file name keeps a backslash.
TEST(Unrar, BackslashesSeparateFoldersInBothFormats) {
  for (const bool rar4 : {false, true}) {
    SCOPED_TRACE(rar4 ? "RAR 4" : "RAR 5");
    TempDir dir;
    std::vector<std::string> args{(dir / "a.rar").string(), "f:dir\\sub\\a.txt=A", "f:dir/b.txt=B"};
    if (rar4)
      args.insert(args.begin(), "-4");
    const auto ran = unrar(mkrar(args, dir.path()).front(), dir / "dest", dir.path());
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    EXPECT_EQ(snapshot(dir / "dest"),
              (std::map<std::string, std::string>{
                  {"dir", "d"}, {"dir/b.txt", "f:B"}, {"dir/sub", "d"}, {"dir/sub/a.txt", "f:A"}}));
  }
}

TEST(Unrar, NeverGoesThroughALinkAlreadyInTheDestination) {
  TempDir dir;
  dir.write("outside/target.txt", "keep");
  fs::create_directories(dir / "dest");
  fs::create_directory_symlink(dir / "outside", dir / "dest/link");
  const auto archive =
      mkrar({(dir / "a.rar").string(), "f:link/pwn.txt=pwn", "f:link=pwn"}, dir.path()).front();
  const auto ran = unrar(archive, dir / "dest", dir.path());
  EXPECT_EQ(ran.exit_code, 2);
  EXPECT_NE(ran.err.find("cannot extract link/pwn.txt: link is a link or a file, not a folder"),
            std::string::npos)
      << ran.err;
  EXPECT_EQ(snapshot(dir / "outside"), (std::map<std::string, std::string>{{"target.txt", "f:keep"}}));
}

TEST(Unrar, HardLinkInsideTheTree) {
  TempDir dir;
  const auto archive =
      mkrar({(dir / "a.rar").string(), "f:data/a.txt=hello", "h:copy/b.txt=data/a.txt"}, dir.path()).front();
  const auto ran = unrar(archive, dir / "dest", dir.path());
  ASSERT_EQ(ran.exit_code, 0) << ran.err;
  EXPECT_EQ(read_text(dir / "dest/copy/b.txt"), "hello");
  EXPECT_TRUE(fs::equivalent(dir / "dest/copy/b.txt", dir / "dest/data/a.txt"));
  EXPECT_NE(ran.out.find("Linking     copy/b.txt  OK\n"), std::string::npos) << ran.out;
}

// Broken and encrypted archives fail before anything lands, except for a checksum error, which removes the
// file it found.
TEST(Unrar, DamagedOrEncryptedArchivesFail) {
  struct Case {
    std::string_view name;
    std::vector<std::string> options;
    std::string_view damage;  // "" none; "cut"; "header"; "part2"; "part3" (removed volumes)
    int code;
    std::string_view message;
  };
  const Case cases[] = {
      {"RAR 5 stored byte corrupted", {"--corrupt", "b.txt"}, "", 3, "cannot extract b.txt: checksum error"},
      {"RAR 4 stored byte corrupted",
       {"-4", "--corrupt", "b.txt"},
       "",
       3,
       "cannot extract b.txt: checksum error"},
      {"RAR 5 encrypted data",
       {"--encrypt"},
       "",
       2,
       "a.txt is encrypted; encrypted archives are not supported"},
      {"RAR 5 encrypted headers", {"--encrypt-headers"}, "", 2, "the archive's headers are encrypted"},
      {"RAR 4 encrypted data", {"-4", "--encrypt"}, "", 2, "a.txt is encrypted"},
      {"RAR 4 encrypted headers", {"-4", "--encrypt-headers"}, "", 2, "the archive's headers are encrypted"},
      {"RAR 5 cut short", {}, "cut", 2, "the archive is truncated"},
      {"RAR 4 cut short", {"-4"}, "cut", 2, "the archive is truncated"},
      {"RAR 5 header damaged", {}, "header", 2, "header CRC error"},
      {"RAR 4 header damaged", {"-4"}, "header", 2, "header CRC error"},
      {"RAR 5 middle volume missing",
       {"--volume-size", "1200"},
       "part2",
       6,
       "volume 2 of the set is missing"},
      {"RAR 5 last volume missing", {"--volume-size", "1200"}, "part3", 6, "volume 3 of the set is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto args = c.options;
    args.insert(args.end(), {(dir / "a.rar").string(), "f:a.txt=" + std::string(1000, 'a'),
                             "f:b.txt=" + std::string(1000, 'b'), "f:c.txt=" + std::string(600, 'c')});
    const auto volumes = mkrar(args, dir.path());
    const auto& archive = volumes.front();
    if (c.damage == "cut")
      fs::resize_file(archive, fs::file_size(archive) - 700);
    else if (c.damage == "header")
      flip_byte(archive, read_text(archive).find("b.txt"));
    else if (c.damage.starts_with("part"))
      fs::remove(volumes.at(std::size_t(c.damage.back() - '1')));

    const auto ran = unrar(archive, dir / "dest", dir.path());
    EXPECT_EQ(ran.exit_code, c.code) << ran.out;
    EXPECT_NE(ran.err.find(c.message), std::string::npos) << ran.err;
    EXPECT_FALSE(fs::exists(dir / "dest/b.txt"));
    if (c.code != 3) {  // the index refuses before the first entry
      EXPECT_TRUE(!fs::exists(dir / "dest") || fs::is_empty(dir / "dest"));
    }
  }
}

TEST(Unrar, ReplacesFilesButNotFolders) {
  TempDir dir;
  dir.write("dest/a.txt", "old");
  fs::create_directories(dir / "dest/b.txt");
  const auto archive = mkrar({(dir / "a.rar").string(), "f:a.txt=new", "f:b.txt=new"}, dir.path()).front();
  const auto ran = unrar(archive, dir / "dest", dir.path());
  EXPECT_EQ(read_text(dir / "dest/a.txt"), "new");
  EXPECT_EQ(ran.exit_code, 2);
  EXPECT_NE(ran.err.find("cannot extract b.txt: a folder of that name is in the way"), std::string::npos)
      << ran.err;
}

TEST(Unrar, NotAnArchive) {
  TempDir dir;
  dir.write("a.ovk", "PK\x03\x04 this is a zip, not a rar archive");
  auto ran = unrar(dir / "a.ovk", dir / "dest", dir.path());
  EXPECT_EQ(ran.exit_code, 2);
  EXPECT_NE(ran.err.find("not a RAR archive"), std::string::npos) << ran.err;
  ran = unrar(dir / "missing.ovk", dir / "dest", dir.path());
  EXPECT_EQ(ran.exit_code, 6);
  EXPECT_NE(ran.err.find("cannot open"), std::string::npos) << ran.err;
  // A FIFO that nobody writes to is refused at once instead of waited on.
  ASSERT_EQ(::mkfifo((dir / "fifo.ovk").c_str(), 0600), 0);
  ran = unrar(dir / "fifo.ovk", dir / "dest", dir.path());
  EXPECT_EQ(ran.exit_code, 6);
  EXPECT_NE(ran.err.find("fifo.ovk: not a regular file"), std::string::npos) << ran.err;
}

// A destination that fills up fails the extraction with the system's error and leaves no cut file behind:
// a small memory file system mounted for the run (as root, in a mount namespace of its own), and a file
// size limit, under which writes fail with EFBIG once SIGXFSZ is ignored.
TEST(Unrar, AFullDestinationFailsAndLeavesNoPartialFile) {
  struct Case {
    std::string_view name;
    std::string script;  // $1 unrar, $2 archive, $3 destination, $4 listing of the destination's files
    int skip_code;       // the script's exit code when this machine cannot set the case up
    std::string_view message;
  };
  const Case cases[] = {
      {"a full memory file system",
       "mkdir -p \"$3\" && mount -t tmpfs -o size=256k vessiq-full \"$3\" || exit 99\n"
       "\"$1\" x \"$2\" -y -o \"$3/\"; code=$?\n"
       "find \"$3\" -type f -printf '%P %s\\n' > \"$4\"; exit $code\n",
       99, "No space left on device"},
      {"a file size limit",
       "trap '' XFSZ; ulimit -f 256 || exit 99\n\"$1\" x \"$2\" -y -o \"$3/\"; code=$?\n"
       "find \"$3\" -type f -printf '%P %s\\n' > \"$4\"; exit $code\n",
       99, "File too large"},
  };
  TempDir dir;
  dir.write("tree/a.txt", "small");
  dir.write("tree/big.bin", random_bytes(1 << 20, 4));
  const auto archive =
      mkrar({(dir / "a.rar").string(), "--dir", (dir / "tree").string()}, dir.path()).front();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{"/bin/bash", "-c", c.script};
    if (c.script.find("mount") != std::string::npos) {
      if (::geteuid() != 0 || !fs::exists("/usr/bin/unshare"))
        continue;  // mounting needs root
      argv.insert(argv.begin(), {"/usr/bin/unshare", "--mount", "--propagation", "private"});
    }
    const auto dest = dir / "dest" / std::string(c.name);
    const auto listing = dir / "listing.txt";
    argv.insert(argv.end(), {"bash", UNRAR, archive.string(), dest.string(), listing.string()});
    const auto ran = run(argv, dir.path());
    if (ran.exit_code == c.skip_code)
      continue;
    EXPECT_EQ(ran.exit_code, 5) << ran.out << ran.err;
    EXPECT_NE(ran.err.find("cannot extract big.bin: "), std::string::npos) << ran.err;
    EXPECT_NE(ran.err.find(c.message), std::string::npos) << ran.err;
    EXPECT_EQ(ran.out.find("All OK"), std::string::npos) << ran.out;
    EXPECT_EQ(read_text(listing), "a.txt 5\n");
  }
}

// The demo game folders: every archive extracts, in the installer's order, into the installed copy, and the
// scripts run under /bin/sh as the launcher starts them.
TEST(Unrar, DemoGamesExtractAndTheirScriptsRun) {
  TempDir dir;
  const auto made =
      run({"/bin/bash", SOURCE_DIR "/scripts/make-demo-games.sh", (dir / "games").string()}, dir.path());
  ASSERT_EQ(made.exit_code, 0) << made.err;
  std::size_t games = 0;
  for (const auto& folder : fs::directory_iterator(dir / "games")) {
    const auto id = folder.path().filename().string();
    SCOPED_TRACE(id);
    ++games;
    std::vector<fs::path> archives;
    for (const auto& file : fs::directory_iterator(folder))
      if (file.path().extension() == ".ovk")
        archives.push_back(file.path());
    std::sort(archives.begin(), archives.end());
    ASSERT_FALSE(archives.empty());
    for (const auto& archive : archives) {
      const auto ran = unrar(archive, folder.path() / "local", dir.path());
      EXPECT_EQ(ran.exit_code, 0) << archive << ran.err;
    }
    EXPECT_EQ(read_text(folder.path() / "local/account_name.txt"), "Commander");
    EXPECT_EQ(read_text(folder.path() / "local/language.txt"), "english");
    EXPECT_EQ(read_text(folder.path() / "version.ini").size(), 9u);  // eight digits and a line break

    const auto log = dir / (id + ".log");
    for (const std::string script : {"game_setup.cmd", "game_start.cmd", "server_start.cmd"}) {
      if (!fs::exists(folder.path() / script))
        continue;
      const auto ran = run(
          {"/bin/sh", "-c", "cd \"$1\" && VESSIQ_DEMO_LOG=\"$2\" exec /bin/sh \"$3\" local \"$4\" de 'Bob X'",
           "sh", folder.path().string(), log.string(), script, id},
          dir.path());
      EXPECT_EQ(ran.exit_code, 0) << ran.err;
    }
    const std::string line =
        " id=" + id + " language=de player=Bob X account=Commander game-language=english\n";
    const std::string server = id == "orbit-raiders" ? "server_start" + line : "";
    EXPECT_EQ(read_text(log), "game_setup" + line + "game_start" + line + server);
  }
  EXPECT_GE(games, 6u);
}

}  // namespace
}  // namespace vessiq::unrar
