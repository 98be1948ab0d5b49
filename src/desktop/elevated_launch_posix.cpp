#include <unistd.h>

#include <cstdlib>

#include "desktop/elevated_launch.hpp"
#include "log/log.hpp"
#include "platform/process.hpp"

namespace vessiq::desktop {

namespace {

constexpr std::string_view kTarget = "vessiq_desktop";

}  // namespace

ElevatedLauncher ElevatedLauncher::system_default() {
  ElevatedLauncher launcher;
  if (::geteuid() != 0)
    launcher.elevator = "/usr/bin/pkexec";
  return launcher;
}

bool run_elevated_cmd(const ElevatedLauncher& launcher, const ScriptCommand& command,
                      const fs::path& working_dir, ShowMode show) {
  std::vector<std::string> args{"--chdir=" + working_dir.string(),
                                show == ShowMode::Hide ? "VESSIQ_WINDOW=hidden" : "VESSIQ_WINDOW=shown"};
  if (launcher.elevator) {
    // pkexec starts its program in a clean environment: the display is handed on explicitly.
    for (const char* name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY"})
      if (const char* value = std::getenv(name); value != nullptr && *value != '\0')
        args.push_back(std::string(name) + "=" + value);
  }
  for (const auto& a : {launcher.shell.string(), command.script.string(), std::string("local"),
                        command.game_id, command.language, command.player_name})
    args.push_back(a);
  platform::Command run{launcher.env, std::move(args), working_dir};
  if (launcher.elevator) {
    run.args.insert(run.args.begin(), run.program.string());
    run.program = *launcher.elevator;
  }
  auto started = platform::spawn_detached(
      run, show == ShowMode::Hide ? platform::ChildOutput::Discard : platform::ChildOutput::Inherit);
  if (!started) {
    log::debug(kTarget, "Cannot start {} through {}: {}", command.script.string(), run.program.string(),
               started.error());
    return false;
  }
  return true;
}

}  // namespace vessiq::desktop
