#pragma once
#include "peer/internal.hpp"

// Runs a long-lived component of the peer runtime and reacts to its end by policy: restart after a delay,
// leave it stopped, or stop the whole runtime. Once the shutdown token is cancelled it ends quietly.

#include <chrono>
#include <functional>
#include <string>

#include "peer/events.hpp"
#include "rt/cancel.hpp"
#include "rt/runtime.hpp"
#include "rt/tracker.hpp"
#include "util/error.hpp"

namespace vessiq::peer {

struct RestartPolicy {
  enum class Kind { StopRuntime, RestartAfter, StopComponent };
  Kind kind;
  std::chrono::nanoseconds delay{0};  // RestartAfter only

  static RestartPolicy stop_runtime() { return {Kind::StopRuntime}; }
  static RestartPolicy restart_after(std::chrono::nanoseconds delay) { return {Kind::RestartAfter, delay}; }
  static RestartPolicy stop_component() { return {Kind::StopComponent}; }
};

/// Makes a fresh body for each run of a component. The body runs until the shutdown token is cancelled.
using ComponentBody = std::function<rt::Task<Result<void>>()>;

/// Spawns the supervised loop of one component, registered with the tracker.
void spawn_component(const rt::TaskTracker& tracker, const rt::Executor& executor, RuntimeComponent component,
                     RestartPolicy policy, rt::CancellationToken shutdown, EventSender tx,
                     ComponentBody make_body);

rt::Task<void> run_component(RuntimeComponent component, RestartPolicy policy, rt::CancellationToken shutdown,
                             EventSender tx, ComponentBody make_body);

/// Logs the failure, sends `RuntimeFailed` and cancels the runtime.
void report_component_failure(const EventSender& tx, RuntimeComponent component, const std::string& error,
                              const rt::CancellationToken& shutdown);

/// A delay as logs show it: "5s", "250ms", "1.5s".
std::string format_delay(std::chrono::nanoseconds delay);

}  // namespace vessiq::peer
