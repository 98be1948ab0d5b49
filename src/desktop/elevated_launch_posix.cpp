/*
 * Builds one command line for a script and runs it in either of two ways: waiting for its end, or
 * detached with a callback for a bad end. Both share `elevated_command` for the arguments and
 * `end_text` for the wording of a failure, so a status reads the same whichever way the script was
 * started.
 */
#include <unistd.h>

#include <cstdlib>

#include "desktop/elevated_launch.hpp"
#include "log/log.hpp"
#include "peer/face/peer.hpp"
#include "platform/process.hpp"

namespace vessiq::desktop {

namespace {

constexpr std::string_view kTarget = "vessiq_desktop";

// `[elevator] ENV --chdir=DIR VESSIQ_WINDOW=… [display] SHELL SCRIPT local ID LANG NAME`.
platform::Command elevated_command(const ElevatedLauncher& launcher, const ScriptCommand& command,
                                   const fs::path& working_dir, ShowMode show) {
  // The folder is also given to env because pkexec does not keep the caller's working directory by
  // default. Options and NAME=value entries must precede the shell: env takes the first word that
  // is neither as the program to run.
  std::vector<std::string> args{"--chdir=" + working_dir.string(),
                                show == ShowMode::Hide ? "VESSIQ_WINDOW=hidden" : "VESSIQ_WINDOW=shown"};
  if (launcher.elevator) {
    // pkexec starts its program in a clean environment: the display is handed on explicitly.
    for (const char* name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY"})
      if (const char* value = std::getenv(name); value != nullptr && *value != '\0')
        args.push_back(std::string(name) + "=" + value);
  }
  for (const auto& a :
       {launcher.shell.string(), command.script.string(), std::string(peer::game_folder::kLocalDir),
        command.game_id, command.language, command.player_name})
    args.push_back(a);
  platform::Command run{launcher.env, std::move(args), working_dir};
  // Shifts the command by one place: the env program becomes the first argument and the elevator
  // the program, as in `/usr/bin/pkexec /usr/bin/env --chdir=DIR ...`.
  if (launcher.elevator) {
    run.args.insert(run.args.begin(), run.program.string());
    run.program = *launcher.elevator;
  }
  return run;
}

platform::ChildOutput output_of(ShowMode show) {
  return show == ShowMode::Hide ? platform::ChildOutput::Discard : platform::ChildOutput::Inherit;
}

// Whether pkexec itself ended the command: the elevation was declined, refused or failed.
bool elevation_failed(const ElevatedLauncher& launcher, const platform::ExitCode& code) {
  // Without an elevator this is false for every status, so a script that itself ends with 127
  // under root counts as an ordinary failure.
  return launcher.elevator && code && (*code == 126 || *code == 127);
}

// What an end other than status 0 means; pkexec's own statuses are named.
std::string end_text(const ElevatedLauncher& launcher, const platform::ExitCode& code) {
  if (!code)
    return "it was ended by a signal";
  if (elevation_failed(launcher, code))
    return fmt::format("{} did not run it: the elevation was {} (status {})", launcher.elevator->string(),
                       *code == 126 ? "declined" : "refused or failed", *code);
  return fmt::format("it ended with status {}", *code);
}

}  // namespace

ElevatedLauncher ElevatedLauncher::system_default() {
  ElevatedLauncher launcher;
  // The effective user id decides, as it is the one that carries the process's rights.
  if (::geteuid() != 0)
    launcher.elevator = "/usr/bin/pkexec";
  return launcher;
}

Result<void> run_elevated_cmd(const ElevatedLauncher& launcher, const ScriptCommand& command,
                              const fs::path& working_dir, ShowMode show) {
  const auto run = elevated_command(launcher, command, working_dir, show);
  auto ended = platform::run_to_end(run, output_of(show));
  if (!ended)
    return fail(ended.error().context(fmt::format("cannot start it through {}", run.program.string())));
  // An end by signal has no status and so differs from 0 as well; it is reported as a failure too.
  if (*ended != 0)
    return fail("{}", end_text(launcher, *ended));
  return {};
}

Result<void> start_elevated_cmd(const ElevatedLauncher& launcher, const ScriptCommand& command,
                                const fs::path& working_dir, ShowMode show,
                                std::function<void(const ScriptFailure&)> on_failure) {
  const auto run = elevated_command(launcher, command, working_dir, show);
  // Runs when the script ends, usually after this function has returned, so it owns copies of the
  // launcher, the script's path and the callback instead of referring to the parameters.
  auto on_exit = [launcher, script = command.script.string(),
                  on_failure = std::move(on_failure)](platform::ExitCode code) {
    if (code == 0)
      return;
    ScriptFailure failure{end_text(launcher, code), elevation_failed(launcher, code)};
    log::error(kTarget, "{} failed: {}", script, failure.reason);
    if (on_failure)
      on_failure(failure);
  };
  auto started = platform::spawn_detached(run, output_of(show), std::move(on_exit));
  if (!started)
    return fail(started.error().context(fmt::format("cannot start it through {}", run.program.string())));
  return {};
}

}  // namespace vessiq::desktop
