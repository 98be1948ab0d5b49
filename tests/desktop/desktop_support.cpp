/*
 * Builds an app whose surroundings are all under the test's control. Events for the page go to a
 * recorder instead of a window, and peer commands go through a runtime that only logs them, its
 * other services idling until shutdown. The fixture wires both into the app's services, points the
 * folders at test directories and stops the runtime when it is destroyed. Both recorders lock
 * their lists, since tests read them while other threads may write.
 */
#include "desktop/desktop_support.hpp"

#include "desktop/catalogue.hpp"
#include "desktop/exit.hpp"
#include "desktop/game_dir.hpp"
#include "rt/race.hpp"

namespace vessiq::desktop::testing {

namespace {

rt::Task<Result<void>> wait_for_shutdown(rt::CancellationToken token) {
  co_await token.cancelled();
  co_return Result<void>{};
}

// Logs commands until shutdown, which is the only successful end. The receiver is taken by
// reference and must outlive the task, while the token and the log are held by the task itself.
rt::Task<Result<void>> record_commands(rt::CancellationToken token, peer::CommandReceiver& rx,
                                       std::shared_ptr<CommandLog> log) {
  for (;;) {
    auto next = co_await rt::race(token.cancelled(), rx.recv());
    if (next.index() == 0)
      co_return Result<void>{};
    auto& command = std::get<1>(next);
    // An empty result means that the channel closed before shutdown was asked for, which is
    // reported as a failure.
    if (!command)
      co_return fail("peer command channel closed unexpectedly");
    log->add(*command);
  }
}

rt::Task<void> no_goodbye() {
  co_return;
}

rt::Task<Result<void>> nothing_to_load() {
  co_return Result<void>{};
}

}  // namespace

// A failing window records nothing. Payloads are kept as JSON text, so a string payload shows up
// with its quotes.
Result<void> Windows::emit(const std::string& event, const json::Value& payload) {
  if (failing_)
    return fail("window is gone");
  std::lock_guard lock(mutex_);
  events_.emplace_back(event, json::to_string(payload));
  return {};
}

std::vector<std::pair<std::string, std::string>> Windows::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

// Works on the copy from events(), so the lock is not held while filtering, and the order of
// emission is kept.
std::vector<std::string> Windows::payloads(const std::string& event) const {
  std::vector<std::string> out;
  for (const auto& [name, payload] : events())
    if (name == event)
      out.push_back(payload);
  return out;
}

void Windows::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

void CommandLog::add(const peer::PeerCommand& command) {
  std::lock_guard lock(mutex_);
  commands_.push_back(command);
}

std::vector<peer::PeerCommand> CommandLog::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

std::vector<std::size_t> CommandLog::kinds() const {
  std::vector<std::size_t> out;
  for (const auto& c : commands())
    out.push_back(c.index());
  return out;
}

// Leaves `runtimes_started` as it is.
void CommandLog::clear() {
  std::lock_guard lock(mutex_);
  commands_.clear();
}

peer::RuntimeParts recording_parts(std::shared_ptr<CommandLog> log) {
  peer::RuntimeParts parts;
  // Counts each set of parts built, so a test can tell when a runtime was started again.
  ++log->runtimes_started;
  parts.load_library = [](peer::PeerCtx&, peer::EventSender&) { return nothing_to_load(); };
  // The token is passed by value, so the task does not depend on `ctx` after this lambda returns.
  auto idle = [](peer::PeerCtx ctx, peer::EventSender) { return wait_for_shutdown(ctx.shutdown); };
  parts.quic_server = parts.discovery = parts.liveness = parts.local_monitor = idle;
  parts.command_loop = [log](peer::PeerCtx& ctx, peer::EventSender&, peer::CommandReceiver& rx) {
    return record_commands(ctx.shutdown, rx, log);
  };
  parts.send_goodbye = [](std::shared_ptr<const peer::net::Network>, std::string, proto::SocketAddr) {
    return no_goodbye();
  };
  return parts;
}

fs::path demo_resources() {
  return RESOURCE_DIR;
}

// make_app uses other members of the fixture, among them `events`, `windows` and `commands`, so
// they must be constructed before `app`.
DesktopTest::DesktopTest() : app(make_app(demo_resources())) {
  fs::create_directories(games_dir());
}

DesktopTest::~DesktopTest() {
  // Runs before any member is destroyed, so the runtime's tasks end while what they use still
  // exists.
  run(shutdown_peer_runtime(app.state.peer_runtime));
}

AppHandle DesktopTest::make_app(fs::path resources) {
  auto [tx, rx] = rt::unbounded_channel<peer::PeerEvent>();
  events = std::move(rx);
  auto services = std::make_shared<AppServices>();
  // Copies the member instead of capturing `this`, so the callback does not refer back to the
  // fixture.
  services->emit = [windows = windows](const std::string& event, json::Value payload) {
    return windows->emit(event, payload);
  };
  services->app_data_dir = [data = data_dir()]() -> Result<fs::path> { return data; };
  services->resource_dir = [resources]() -> Result<fs::path> { return resources; };
  services->executor = executor();
  services->peer_system =
      PeerSystem{[]() -> Result<std::shared_ptr<const peer::net::Network>> { return nullptr; },
                 [log = commands] { return recording_parts(log); }};
  // No elevator is set until a test calls use_elevator.
  services->platform.elevated.elevator.reset();
  services->platform.folder_opener = FolderOpener{};
  return AppHandle{VessiqState{}, PeerEventTx{std::move(tx)}, std::move(services)};
}

void DesktopTest::load_catalogue() {
  ASSERT_TRUE(run(load_ovk_catalogue(app)));
}

// The state folder must be set before the update, which starts the runtime. A failed assertion
// leaves only this helper, not the calling test.
void DesktopTest::start_runtime() {
  set_state_dir();
  fs::create_directories(data_dir());
  ASSERT_TRUE(run(update_game_directory(app, games_dir().string())));
  ASSERT_TRUE((*app.state.peer_command_tx->try_read())->has_value());
}

fs::path DesktopTest::use_elevator(const std::string& name, const std::string& body) {
  auto script = dir.write(name, "#!/bin/sh\n" + body);
  // Replaces the mode with full rights for the owner alone, which makes the script executable.
  fs::permissions(script, fs::perms::owner_all);
  app.services->platform.elevated.elevator = script;
  return script;
}

// Polls for about ten seconds at most and returns the real count, so a caller sees too many lines
// as well as too few. Only finished lines count.
std::ptrdiff_t DesktopTest::lines_of(const fs::path& file, std::ptrdiff_t count) {
  const auto lines = [&] { return std::ranges::count(vessiq::testing::read_text(file), '\n'); };
  for (int i = 0; i < 1000 && lines() < count; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return lines();
}

// Leaves a sender in place whose receiver is already destroyed, so sends fail as closed, which
// differs from having no sender.
void DesktopTest::close_runtime_channel() {
  auto [tx, rx] = rt::unbounded_channel<peer::PeerCommand>();
  { auto gone = std::move(rx); }
  **app.state.peer_command_tx->try_write() = std::move(tx);
}

}  // namespace vessiq::desktop::testing
