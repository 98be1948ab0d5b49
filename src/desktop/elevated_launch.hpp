#pragma once

// Starting a game's own command script elevated. On Windows the script runs through "cmd.exe" with the
// "runas" verb; here it runs through /bin/sh with the same four arguments and working directory, through
// pkexec unless the launcher already runs as root. One backend per platform (elevated_launch_posix.cpp here).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "util/error.hpp"

namespace vessiq::desktop {

namespace fs = std::filesystem;

/// The console of a started script: hidden (a game's setup) or shown.
enum class ShowMode : int { Hide = 0, ShowNormal = 1 };

/// One script with its four arguments: the installed copy's folder "local", the game id, the language code
/// and the player name.
struct ScriptCommand {
  fs::path script;
  std::string game_id;
  std::string language;
  std::string player_name;
};

/// The programs that start a script. The started command line is
/// `[elevator] ENV --chdir=DIR VESSIQ_WINDOW=hidden|shown [DISPLAY=… XAUTHORITY=…] SHELL SCRIPT local ID LANG
/// NAME`; a hidden script's output is discarded, a shown one's goes to the launcher's console.
struct ElevatedLauncher {
  std::optional<fs::path> elevator;  // none: run with the launcher's own rights
  fs::path env = "/usr/bin/env";
  fs::path shell = "/bin/sh";

  /// pkexec when the launcher is not root, nothing when it is.
  static ElevatedLauncher system_default();
};

/// Runs the script in `working_dir` to its end. Succeeds only when the elevated command itself exits with 0:
/// a declined or failed elevation (pkexec exits with 126 or 127) or a failing script is an error that names
/// the status. Blocks until the script ends: call it on a blocking pool.
Result<void> run_elevated_cmd(const ElevatedLauncher& launcher, const ScriptCommand& command,
                              const fs::path& working_dir, ShowMode show);

/// How a started script ended with another status than 0: why, and whether it was the elevation that failed
/// (pkexec's 126 or 127: the script never ran).
struct ScriptFailure {
  std::string reason;
  bool elevation = false;
};

/// Starts the script in `working_dir` and returns once it runs, or with the error when it could not be
/// started. An end with another status than 0 (a declined elevation, a folder that cannot be entered, a
/// failing script) is logged when it comes, and handed to `on_failure` on the thread that saw it.
Result<void> start_elevated_cmd(const ElevatedLauncher& launcher, const ScriptCommand& command,
                                const fs::path& working_dir, ShowMode show,
                                std::function<void(const ScriptFailure&)> on_failure = {});

}  // namespace vessiq::desktop
