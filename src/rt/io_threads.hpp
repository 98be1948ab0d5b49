#pragma once
// Single-threaded I/O contexts beside a runtime's shared executor, for work whose handlers should stay on one
// thread: a download's QUIC connection processes every packet on a context of its own, so several such
// connections never take turns on one thread and one connection's handlers never hop between threads.
//
// The contexts belong to the execution context below the executor given to `lease_io_context` (the
// runtime's): one per executor thread of the runtime (one per usable processor for any other execution
// context), made with the first lease; they stop when it stops and outlive everything that execution
// context's handlers hold. A runtime of one thread has none: its leases hand out its own executor. Their
// threads count as the runtime's (`Runtime::current`), so tasks running there may hand work to its blocking
// pool.

#include <atomic>
#include <cstddef>
#include <utility>

#include "rt/runtime.hpp"

namespace vessiq::rt {

/// A hold on one I/O context; each context counts its leases so the next lease goes to the least busy one.
class IoLease {
 public:
  IoLease() = default;
  IoLease(std::atomic<std::size_t>* count, Executor executor)
      : count_(count), executor_(std::move(executor)) {}
  IoLease(IoLease&& other) noexcept
      : count_(std::exchange(other.count_, nullptr)), executor_(other.executor_) {}
  IoLease& operator=(IoLease&& other) noexcept {
    std::swap(count_, other.count_);
    std::swap(executor_, other.executor_);
    return *this;
  }
  ~IoLease() {
    if (count_ != nullptr)
      count_->fetch_sub(1, std::memory_order_relaxed);
  }

  /// The leased context's executor.
  const Executor& executor() const { return executor_; }

 private:
  std::atomic<std::size_t>* count_ = nullptr;
  Executor executor_;
};

/// Leases the least busy I/O context of the execution context below `executor` (through any strand), or
/// `executor` itself when the runtime has a single thread.
IoLease lease_io_context(const Executor& executor);

namespace detail {
/// Sets up the I/O contexts of a runtime's execution context: `count` of them (none when `count` is 1), whose
/// threads report `owner` as their runtime. Called once, before the first lease.
void provide_io_contexts(asio::execution_context& context, std::size_t count, Runtime* owner);
/// Stops the I/O contexts and joins their threads (their handlers are destroyed with the context).
void stop_io_contexts(asio::execution_context& context);
}  // namespace detail

}  // namespace vessiq::rt
