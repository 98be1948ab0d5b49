/*
 * Assembles the launcher and hands control to the shell's event loop. Peer events travel through
 * one channel: the sending end goes into the managed state, the receiving end waits for the set-up
 * hook, which passes it to `setup_app`. The handle given to the commands, the hook and the exit
 * path shares one `AppServices`, so callbacks filled in after the window is built reach all of
 * them. Those callbacks must be set before the loop is run.
 */
#include "desktop/run.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "desktop/dispatch.hpp"
#include "desktop/exit.hpp"
#include "desktop/setup.hpp"
#include "log/log.hpp"
#include "peer/face/peer.hpp"
#include "shell/app.hpp"

namespace vessiq::desktop {

namespace {

// Standard output only; every record down to trace unless VESSIQ_LOG says otherwise; the mDNS responder's
// daemon is always silent.
log::Filter log_filter() {
  // Unset means "trace", but a variable that is set and empty is still given to the parser.
  const char* directives = std::getenv("VESSIQ_LOG");
  auto filter = log::Filter::parse(directives != nullptr ? directives : "trace");
  if (!filter) {
    fmt::print(stderr, "vessiq: VESSIQ_LOG is not a valid filter; logging everything\n");
    filter = log::Filter(log::Level::Trace);
  }
  // Set after parsing, so it also overrides a directive for this target in VESSIQ_LOG.
  filter->set("vessiq_mdns::daemon", log::Level::Off);
  return *filter;
}

// Both members are callables, so the identity is read and the runtime parts are made when they are
// called, not while the launcher is being assembled. A failed read names the folder in its error.
PeerSystem real_peer_system() {
  return PeerSystem{[]() -> Result<std::shared_ptr<const peer::net::Network>> {
                      const auto dir = peer::startup::default_identity_dir();
                      auto network = peer::startup::network_from_identity(dir);
                      if (!network)
                        return fail(network.error().context(
                            fmt::format("cannot read the peers' shared identity in {}", dir.string())));
                      return std::make_shared<const peer::net::Network>(std::move(*network));
                    },
                    [] { return peer::startup::make_runtime_parts(); }};
}

}  // namespace

int run(int argc, char** argv, const std::function<shell::AppContext()>& make_context) {
  // The shell's asynchronous runtime lives as long as the process: tasks may still run while it exits.
  static rt::Runtime* const runtime = new rt::Runtime();

  // The channel is unbounded and exists before the window, so events sent before the forwarding
  // task starts wait in it.
  auto [event_tx, event_rx] = rt::unbounded_channel<peer::PeerEvent>();
  auto services = std::make_shared<AppServices>();
  services->executor = runtime->executor();
  services->peer_system = real_peer_system();
  // Copies of this handle share `services` by pointer and each state member by its own shared
  // lock, so the lambdas below may capture it by value.
  const AppHandle app{VessiqState{}, PeerEventTx{std::move(event_tx)}, services};
  auto receiver = std::make_shared<std::optional<peer::EventReceiver>>(std::move(event_rx));

  shell::Builder builder;
  builder.plugin(shell::plugins::store())
      .plugin(shell::plugins::dialog())
      .plugin(shell::plugins::log(log_filter()))
      .plugin(shell::plugins::process())
      .options(shell::parse_shell_options(argc, argv))
      .invoke_handler([app](shell::App&, shell::Invoke& call) { return invoke_handler(app, call); })
      .manage(app.state)
      .manage(app.events)
      .setup([app, receiver](shell::App&) -> Result<void> {
        // The receiver can be handed over once only; an empty optional means an earlier run of the
        // hook took it.
        if (!*receiver)
          return fail("the set-up hook ran twice");
        auto events = std::move(**receiver);
        // Moving out of an optional leaves it engaged, so without this reset the check above would
        // not notice a second run.
        receiver->reset();
        return setup_app(app, std::move(events));
      });

  shell::AppContext context = shell::build_context_on_thread(make_context);
  auto built = builder.build(std::move(context));
  if (!built) {
    fmt::print(stderr, "vessiq: cannot start the launcher window: {}\n", built.error());
    return 1;
  }
  shell::App shell_app = *built;
  // These three callbacks need the built application, so they cannot be set earlier. `setup_app`
  // calls `app_data_dir`, so it must be in place before the hook runs.
  services->emit = [shell_app](const std::string& event, json::Value payload) -> Result<void> {
    shell_app.emit(event, std::move(payload));
    return {};
  };
  services->app_data_dir = [shell_app] { return shell_app.paths().app_data_dir(); };
  services->resource_dir = [shell_app] { return shell_app.paths().resource_dir(); };
  log::info("vessiq_desktop", "Vessiq {} started", shell_app.context().config.version);
  built->run([app](shell::App&, shell::RunEvent event) {
    if (event == shell::RunEvent::Exit)
      handle_exit(app);
  });
}

}  // namespace vessiq::desktop
