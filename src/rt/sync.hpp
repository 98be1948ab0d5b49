#pragma once

// Asynchronous locks. `RwLock<T>` admits many readers or one writer; `Mutex<T>` one holder. Both are fair:
// waiters get the lock in arrival order, and a waiting writer holds back readers that come after it. A wait
// that loses a race gives up its place; a lock handed to it is released again.

#include <asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "rt/detail/wait_list.hpp"
#include "rt/runtime.hpp"

namespace vessiq::rt {

namespace detail {

// Lock state shared by RwLock and Mutex; the lock is handed to waiters in arrival order.
class LockCore {
 public:
  LockCore() : state_(std::make_shared<State>()) {}

  Task<void> lock_shared() { return acquire(kShared); }
  Task<void> lock() { return acquire(kExclusive); }
  bool try_lock();
  bool try_lock_shared();
  void unlock_shared();
  void unlock();

 private:
  static constexpr int kShared = 0;
  static constexpr int kExclusive = 1;
  struct State {
    std::mutex mutex;
    std::size_t readers = 0;
    bool writer = false;
    WaitList waiters;

    bool try_take(int kind);
    void grant_waiters();
  };

  Task<void> acquire(int kind);

  std::shared_ptr<State> state_;
};

}  // namespace detail

template <class T>
class RwLock;

/// Shared access; releases the lock when destroyed.
template <class T>
class ReadGuard {
 public:
  ReadGuard(ReadGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
  ReadGuard& operator=(ReadGuard&&) = delete;
  ~ReadGuard() {
    if (lock_ != nullptr)
      lock_->core_.unlock_shared();
  }
  const T& operator*() const { return lock_->value_; }
  const T* operator->() const { return &lock_->value_; }

 private:
  friend class RwLock<T>;
  explicit ReadGuard(RwLock<T>* lock) : lock_(lock) {}
  RwLock<T>* lock_;
};

/// Exclusive access; releases the lock when destroyed.
template <class T, class Lock>
class WriteGuard {
 public:
  WriteGuard(WriteGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
  WriteGuard& operator=(WriteGuard&&) = delete;
  ~WriteGuard() {
    if (lock_ != nullptr)
      lock_->core_.unlock();
  }
  T& operator*() const { return lock_->value_; }
  T* operator->() const { return &lock_->value_; }

 private:
  friend Lock;
  explicit WriteGuard(Lock* lock) : lock_(lock) {}
  Lock* lock_;
};

template <class T>
class RwLock {
 public:
  using WriteGuard = rt::WriteGuard<T, RwLock>;

  explicit RwLock(T value = T{}) : value_(std::move(value)) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  Task<ReadGuard<T>> read() {
    co_await core_.lock_shared();
    co_return ReadGuard<T>(this);
  }
  Task<WriteGuard> write() {
    co_await core_.lock();
    co_return WriteGuard(this);
  }
  /// The write lock if it is free and nobody waits for it; never waits.
  std::optional<WriteGuard> try_write() {
    if (!core_.try_lock())
      return std::nullopt;
    return WriteGuard(this);
  }
  std::optional<ReadGuard<T>> try_read() {
    if (!core_.try_lock_shared())
      return std::nullopt;
    return ReadGuard<T>(this);
  }

 private:
  friend class ReadGuard<T>;
  friend class rt::WriteGuard<T, RwLock>;
  detail::LockCore core_;
  T value_;
};

template <class T>
class Mutex {
 public:
  using Guard = WriteGuard<T, Mutex>;

  explicit Mutex(T value = T{}) : value_(std::move(value)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  Task<Guard> lock() {
    co_await core_.lock();
    co_return Guard(this);
  }
  std::optional<Guard> try_lock() {
    if (!core_.try_lock())
      return std::nullopt;
    return Guard(this);
  }

 private:
  friend class WriteGuard<T, Mutex>;
  detail::LockCore core_;
  T value_;
};

}  // namespace vessiq::rt
