// The launcher's shell with the embedded page, plus commands that only the GUI tests call: `whoami` answers
// the calling window's label as the shell saw it, `emit_from_worker` emits an event from a plain thread and
// answers from that thread, or answers at once and emits after "delay_ms". `game_directory_exists` and
// `update_game_directory` answer as the backend does, so the page shows a stored folder's games.

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include "app/app_context.hpp"
#include "shell/app.hpp"

using namespace vessiq;

int main(int argc, char** argv) {
  shell::Builder builder;
  builder.plugin(shell::plugins::store())
      .plugin(shell::plugins::dialog())
      .plugin(shell::plugins::log(log::Filter(log::Level::Info)))
      .plugin(shell::plugins::process())
      .options(shell::parse_shell_options(argc, argv))
      .invoke_handler([](shell::App& app, shell::Invoke& inv) {
        if (inv.command == "whoami") {
          inv.responder.resolve(json::Value(json::Value::Object{{"label", json::Value(inv.window_label)}}));
          return true;
        }
        if (inv.command == "game_directory_exists" || inv.command == "update_game_directory") {
          auto path = shell::Args(inv.args, inv.command).string("path");
          if (!path)
            return inv.responder.reject(path.error().message()), true;
          std::error_code ec;
          bool exists = std::filesystem::is_directory(*path, ec);
          inv.responder.resolve(inv.command == "game_directory_exists" ? json::Value(exists) : json::Value());
          return true;
        }
        if (inv.command == "emit_from_worker") {
          shell::Args args(inv.args, inv.command);
          auto event = args.string("event");
          if (!event)
            return inv.responder.reject(event.error().message()), true;
          const json::Value* payload = args.find("payload");
          // With "delay_ms" it answers at once and emits that much later, while the page may be loading.
          auto delay = args.find("delay_ms") != nullptr ? args.u64("delay_ms") : Result<std::uint64_t>(0);
          if (!delay)
            return inv.responder.reject(delay.error().message()), true;
          bool later = args.find("delay_ms") != nullptr;
          if (later)
            inv.responder.resolve(json::Value(true));
          std::thread([app, event = *event, payload = payload ? *payload : json::Value(),
                       responder = inv.responder, later, ms = *delay] {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            app.emit(event, payload);
            if (!later)
              responder.resolve(json::Value(true));
          }).detach();
          return true;
        }
        return false;
      });
  shell::EmbeddedAssets assets = app::kEmbeddedUi;
  auto context = shell::build_context_on_thread([assets] { return app::generate_app_context(assets); });
  auto app = builder.build(std::move(context));
  if (!app) {
    fmt::print(stderr, "gui_host: {}\n", app.error());
    return 1;
  }
  app->run();
}
