/*
 * Runs each component's body and decides what follows when it ends: another run after a delay, a
 * stopped component, or the shutdown of the whole runtime. Exceptions become ordinary errors, so
 * the restart policy covers them too. The shared shutdown token overrides every policy: once it is
 * cancelled, results are ignored and nothing is restarted.
 */
#include "peer/supervisor.hpp"

#include "log/log.hpp"
#include "rt/race.hpp"
#include "rt/time.hpp"

namespace vessiq::peer {

namespace {

constexpr std::string_view kTarget = "vessiq_peer::startup";

// One run of a fresh body. An escaped exception gives a fixed text whatever it carried.
rt::Task<Result<void>> run_once(const ComponentBody& make_body) {
  try {
    // The body is also created inside the try, so an exception thrown while making the task is
    // caught as well.
    co_return co_await make_body();
  } catch (...) {
  }
  co_return fail("component panicked: {}", "unknown panic payload");
}

}  // namespace

// Picks the largest unit that divides the delay evenly, except that anything above a second is
// given in seconds: 1,500 ms gives "1.5s", 250 ms "250ms", 1,500 µs "1500µs" and zero "0s".
std::string format_delay(std::chrono::nanoseconds delay) {
  using namespace std::chrono;
  const auto ns = delay.count();
  if (ns % 1'000'000'000 == 0)
    return fmt::format("{}s", ns / 1'000'000'000);
  if (ns >= 1'000'000'000)
    return fmt::format("{}s", static_cast<double>(ns) / 1e9);
  if (ns % 1'000'000 == 0)
    return fmt::format("{}ms", ns / 1'000'000);
  if (ns % 1'000 == 0)
    return fmt::format("{}µs", ns / 1'000);
  return fmt::format("{}ns", ns);
}

void report_component_failure(const EventSender& tx, RuntimeComponent component, const std::string& error,
                              const rt::CancellationToken& shutdown) {
  log::error(kTarget, "{} failed: {}", component_name(component), error);
  // Sent before the cancel, so the failure is queued before tasks waiting on the token are told to
  // stop.
  emit_event(tx, events::RuntimeFailed{component, error});
  shutdown.cancel();
}

rt::Task<void> run_component(RuntimeComponent component, RestartPolicy policy, rt::CancellationToken shutdown,
                             EventSender tx, ComponentBody make_body) {
  const auto name = component_name(component);
  while (!shutdown.is_cancelled()) {
    auto result = co_await run_once(make_body);
    // An end after shutdown is expected, so even an error is dropped here without a log record.
    if (shutdown.is_cancelled())
      co_return;
    switch (policy.kind) {
      case RestartPolicy::Kind::RestartAfter: {
        const auto delay = format_delay(policy.delay);
        if (result) {
          log::warn(kTarget, "{} exited; restarting in {}", name, delay);
        } else {
          log::error(kTarget, "{} failed: {}; restarting in {}", name, result.error().chain(), delay);
        }
        // Racing the delay against the token keeps a long restart delay from holding up shutdown.
        const auto waited = co_await rt::race(shutdown.cancelled(), rt::sleep(policy.delay));
        if (waited.index() == 0)
          co_return;
        // Leaves only the switch; the loop then runs a fresh body.
        break;
      }
      case RestartPolicy::Kind::StopComponent:
        if (result) {
          log::warn(kTarget, "{} exited", name);
        } else {
          log::error(kTarget, "{} failed: {}", name, result.error().chain());
        }
        co_return;
      case RestartPolicy::Kind::StopRuntime:
        // Under this policy even a return without an error counts as a failure and gets a fixed
        // text.
        report_component_failure(tx, component,
                                 result ? "component exited unexpectedly" : result.error().chain(), shutdown);
        co_return;
    }
  }
}

void spawn_component(const rt::TaskTracker& tracker, const rt::Executor& executor, RuntimeComponent component,
                     RestartPolicy policy, rt::CancellationToken shutdown, EventSender tx,
                     ComponentBody make_body) {
  tracker.spawn(executor,
                run_component(component, policy, std::move(shutdown), std::move(tx), std::move(make_body)));
}

}  // namespace vessiq::peer
