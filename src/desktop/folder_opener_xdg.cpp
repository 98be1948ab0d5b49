/*
 * Finds a program on PATH that can show a folder and runs it, turning the way it ended into a
 * Result. system_default() settles the program and its leading arguments, and open_folder() adds
 * the folder as the last one. An empty program path carries "nothing found" from the first to the
 * second, which reports it as an error.
 */
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "desktop/folder_opener.hpp"
#include "platform/process.hpp"
#include "util/utf8.hpp"

namespace vessiq::desktop {

namespace {

// The program of that name in a folder of PATH, or an empty path.
std::filesystem::path find_in_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const auto dir = dirs.substr(0, colon);
    // "/a:/b" gives "/a", then "/b"; with no colon left, dirs becomes empty and ends the loop.
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    // An empty or relative entry would make the result depend on the working folder.
    if (dir.empty() || dir[0] != '/')
      continue;
    auto candidate = std::filesystem::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return {};
}

}  // namespace

FolderOpener FolderOpener::system_default() {
  // gio needs its subcommand before the folder, while xdg-open takes the folder alone.
  if (auto gio = find_in_path("gio"); !gio.empty())
    return {gio, {"open"}};
  return {find_in_path("xdg-open"), {}};
}

Result<void> open_folder(const FolderOpener& opener, const std::filesystem::path& folder) {
  if (opener.program.empty())
    return fail("no program to open folders with (gio or xdg-open) is installed");
  platform::Command command{opener.program, opener.args, std::nullopt};
  command.args.push_back(folder.string());
  auto ran = platform::run_captured(command, platform::CaptureLimit{4096, 0});
  if (!ran)
    return fail(ran.error().context("cannot run " + opener.program.string()));
  if (ran->exit_code == 0)
    return {};
  std::string text = utf8::to_utf8_lossy(ran->err.kept);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
    text.pop_back();
  // exit_code has no value when the program did not exit by itself, so it is tested before it is
  // read.
  if (ran->exit_code)
    return fail("{} exited with status {}{}{}", opener.program.filename().string(), *ran->exit_code,
                text.empty() ? "" : ": ", text);
  return fail("{} was ended by a signal", opener.program.filename().string());
}

}  // namespace vessiq::desktop
