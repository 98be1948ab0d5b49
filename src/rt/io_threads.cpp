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

  std::atomic<std::size_t> leases{0};
  Context context;
  // An I/O object opens the context's reactor (its descriptors) now rather than with the first connection.
  asio::steady_timer opens_reactor{context};
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  std::thread thread{[this] { context.run(); }};
};

// The I/O contexts of one execution context, as a service of it: made with the first lease, stopped before
// the execution context's own handlers are destroyed and destroyed after them.
class IoThreads final : public asio::execution_context::service {
 public:
  using key_type = IoThreads;
  static inline asio::execution_context::id id;

  // Every context is made at once, so the threads and descriptors a process holds do not grow with the
  // number of connections that happen to overlap.
  explicit IoThreads(asio::execution_context& owner) : asio::execution_context::service(owner) {
    for (std::size_t i = usable_processors(); i > 0; --i)
      slots_.push_back(std::make_unique<IoSlot>());
  }

  ~IoThreads() override {
    stop();
    for (auto& slot : slots_)
      slot->context.shut_down();
    slots_.clear();
  }

  IoLease lease() {
    std::lock_guard lock(mutex_);
    IoSlot* best = nullptr;
    for (auto& slot : slots_) {
      if (best == nullptr || load(slot->leases) < load(best->leases))
        best = slot.get();
    }
    best->leases.fetch_add(1, std::memory_order_relaxed);
    return IoLease(&best->leases, best->context.get_executor());
  }

 private:
  void shutdown() override { stop(); }

  static std::size_t load(const std::atomic<std::size_t>& count) {
    return count.load(std::memory_order_relaxed);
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

  std::mutex mutex_;
  bool stopped_ = false;
  std::vector<std::unique_ptr<IoSlot>> slots_;
};

}  // namespace

IoLease lease_io_context(const Executor& executor) {
  auto& owner = asio::query(executor, asio::execution::context);
  return asio::use_service<IoThreads>(owner).lease();
}

}  // namespace vessiq::rt
