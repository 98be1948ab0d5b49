#include "rt/io_threads.hpp"

#include <asio/execution/context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/query.hpp>
#include <asio/steady_timer.hpp>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "rt/detail/current.hpp"

namespace vessiq::rt {

namespace {

// One context with its thread. The lease count is declared first so that it outlives the context: handlers
// destroyed with the context may still release their leases.
struct IoSlot {
  // Exposes the protected shutdown, which destroys pending handlers while every context still exists.
  struct Context : asio::io_context {
    Context() : asio::io_context(1) {}
    void shut_down() { shutdown(); }
  };

  explicit IoSlot(Runtime* owner)
      : thread([this, owner] {
          detail::enter_runtime(owner);
          context.run();
        }) {}

  std::atomic<std::size_t> leases{0};
  Context context;
  // An I/O object opens the context's reactor (its descriptors) now rather than with the first connection.
  asio::steady_timer opens_reactor{context};
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  std::thread thread;
};

// What a runtime tells its execution context about the I/O contexts to make. A service of its own, made with
// the runtime: the contexts themselves come with the first lease, so that they are destroyed before the
// services the execution context's handlers use (asio destroys services newest first).
struct IoConfig final : asio::execution_context::service {
  using key_type = IoConfig;
  static inline asio::execution_context::id id;
  explicit IoConfig(asio::execution_context& owner) : IoConfig(owner, usable_processors(), nullptr) {}
  IoConfig(asio::execution_context& owner, std::size_t count, Runtime* runtime)
      : asio::execution_context::service(owner), count(count), runtime(runtime) {}
  void shutdown() override {}
  const std::size_t count;
  Runtime* const runtime;
};

// The I/O contexts of one execution context, as a service of it: made with the first lease, stopped before
// the execution context's own handlers are destroyed and destroyed after them.
class IoThreads final : public asio::execution_context::service {
 public:
  using key_type = IoThreads;
  static inline asio::execution_context::id id;

  explicit IoThreads(asio::execution_context& owner)
      : asio::execution_context::service(owner), config_(asio::use_service<IoConfig>(owner)) {}

  ~IoThreads() override {
    stop();
    for (auto& slot : slots_)
      slot->context.shut_down();
    slots_.clear();
  }

  IoLease lease(const Executor& executor) {
    std::lock_guard lock(mutex_);
    // Every context is made at once, so the threads and descriptors a process holds do not grow with the
    // number of connections that happen to overlap.
    if (slots_.empty() && config_.count > 1 && !stopped_) {
      for (std::size_t i = 0; i < config_.count; ++i)
        slots_.push_back(std::make_unique<IoSlot>(config_.runtime));
    }
    if (slots_.empty())
      return IoLease(nullptr, executor);
    IoSlot* best = nullptr;
    for (auto& slot : slots_) {
      if (best == nullptr || load(slot->leases) < load(best->leases))
        best = slot.get();
    }
    best->leases.fetch_add(1, std::memory_order_relaxed);
    return IoLease(&best->leases, best->context.get_executor());
  }

  // Joins outside the lock: the last handler a context runs may still ask for a lease.
  void stop() {
    std::vector<IoSlot*> running;
    {
      std::lock_guard lock(mutex_);
      if (stopped_)
        return;
      stopped_ = true;
      for (auto& slot : slots_) {
        slot->work.reset();
        slot->context.stop();
        running.push_back(slot.get());
      }
    }
    for (auto* slot : running)
      slot->thread.join();
  }

 private:
  void shutdown() override { stop(); }

  static std::size_t load(const std::atomic<std::size_t>& count) {
    return count.load(std::memory_order_relaxed);
  }

  const IoConfig& config_;
  std::mutex mutex_;
  bool stopped_ = false;
  std::vector<std::unique_ptr<IoSlot>> slots_;
};

}  // namespace

IoLease lease_io_context(const Executor& executor) {
  auto& owner = asio::query(executor, asio::execution::context);
  return asio::use_service<IoThreads>(owner).lease(executor);
}

void detail::provide_io_contexts(asio::execution_context& context, std::size_t count, Runtime* owner) {
  asio::make_service<IoConfig>(context, count, owner);
}

void detail::stop_io_contexts(asio::execution_context& context) {
  if (asio::has_service<IoThreads>(context))
    asio::use_service<IoThreads>(context).stop();
}

}  // namespace vessiq::rt
