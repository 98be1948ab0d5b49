// The launcher's entry: builds the application context on its own thread, then runs the desktop shell with
// the main window on the embedded page. The desktop backend's commands and state come with a later step.

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "app/app_context.hpp"
#include "log/log.hpp"
#include "shell/app.hpp"

using namespace vessiq;

int main(int argc, char** argv) {
  const char* directives = std::getenv("VESSIQ_LOG");
  auto filter = log::Filter::parse(directives != nullptr ? directives : "info");

  shell::Builder builder;
  builder.plugin(shell::plugins::store())
      .plugin(shell::plugins::dialog())
      .plugin(shell::plugins::log(filter.value_or(log::Filter(log::Level::Info))))
      .plugin(shell::plugins::process())
      .options(shell::parse_shell_options(argc, argv));

  shell::EmbeddedAssets assets = app::kEmbeddedUi;
  shell::AppContext context =
      shell::build_context_on_thread([assets] { return app::generate_app_context(assets); });
  auto app = builder.build(std::move(context));
  if (!app) {
    fmt::print(stderr, "vessiq: cannot start the launcher window: {}\n", app.error());
    return 1;
  }
  log::info("vessiq_desktop", "Vessiq {} started", VESSIQ_VERSION);
  app->run();
}
