#pragma once

// The one entry of the page's 14 commands. `game_directory_exists` is answered at once; every other command
// runs as a task of its own that reads the arguments (all texts), runs the body and answers the call. Only a
// thumbnail that cannot be produced rejects a call whose arguments were read; every other body answers with
// its value (false, null or 0 when it started nothing), so the page never waits for an answer. A catalogue
// that cannot be read answers `update_game_directory` with {"catalogue_error": the first line of why}; a
// `run_game` for a game whose Play is still under way is ignored (answered with null).

#include <string_view>

#include "desktop/app_handle.hpp"
#include "shell/invoke.hpp"

namespace vessiq::desktop {

/// Whether `name` is one of the 14 commands, byte for byte.
bool is_command(std::string_view name);

/// Serves a call: false for a name it does not have (the shell then rejects it as not found).
bool invoke_handler(const AppHandle& app, shell::Invoke& call);

}  // namespace vessiq::desktop
