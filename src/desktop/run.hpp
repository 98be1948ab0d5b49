#pragma once

// The desktop application's start: the shell with its four plugins, the 14 commands, the managed state, the
// set-up hook and the exit path, around the application context that `make_context` builds on a thread of its
// own.

#include <functional>

#include "shell/context.hpp"

namespace vessiq::desktop {

/// Builds and runs the application; returns only when it cannot start (the exit status).
int run(int argc, char** argv, const std::function<shell::AppContext()>& make_context);

}  // namespace vessiq::desktop
