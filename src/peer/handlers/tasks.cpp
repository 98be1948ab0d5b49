/*
 * Starts the handlers' tasks on the current runtime's executor; the shutdown-bound form only wraps
 * its task in a race first.
 */
#include "peer/handlers/tasks.hpp"

#include "log/log.hpp"
#include "peer/handlers/target.hpp"
#include "rt/race.hpp"

namespace vessiq::peer::handlers {

namespace {

rt::Task<void> until_shutdown(rt::CancellationToken shutdown, rt::Task<void> task) {
  co_await rt::race(shutdown.cancelled(), std::move(task));
}

}  // namespace

// With no current runtime the task is destroyed unrun, and the log is the one sign of it.
void spawn_tracked(const PeerCtx& ctx, rt::Task<void> task) {
  auto* runtime = rt::Runtime::current();
  if (runtime == nullptr) {
    log::error(kTarget, "Cannot start a task: no async runtime is available");
    return;
  }
  ctx.task_tracker.spawn(runtime->executor(), std::move(task));
}

void spawn_until_shutdown(const PeerCtx& ctx, rt::Task<void> task) {
  spawn_tracked(ctx, until_shutdown(ctx.shutdown, std::move(task)));
}

}  // namespace vessiq::peer::handlers
