// The plugins without commands of their own: logging set-up, and the process plugin whose commands the
// desktop backend serves.

#include "shell/app.hpp"

namespace vessiq::shell::plugins {

Plugin log(vessiq::log::Filter filter) {
  return Plugin{"log", [](App&, std::string_view, Invoke&) { return false; },
                [filter = std::move(filter)](App&) { vessiq::log::init_stdout(filter); }};
}

Plugin process() {
  return Plugin{"shell", [](App&, std::string_view, Invoke&) { return false; }, {}};
}

}  // namespace vessiq::shell::plugins
