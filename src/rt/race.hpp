#pragma once

// Waiting on several tasks at once.
//
// `race(a, b, …)` runs its branches at the same time and returns the value of the first to complete, as a
// variant indexed by branch (a branch of type void yields std::monostate). The others are then cancelled, and
// `race` returns only after they have ended, so nothing of theirs outlives it. Branches start in a random
// order and run one at a time on a strand of their own, so when several are ready at once each is equally
// likely to win, and a branch that has lost cannot complete a wait of the runtime's primitives (a channel
// keeps its value).
//
// `join_all(tasks)` runs every task at the same time and returns all their values in order.
// `timeout(d, task)` returns the task's value, or nothing when `d` elapsed first.
//
// An exception from a branch is rethrown when that branch is the one whose end decides the outcome.
// Cancelling the awaiting task cancels every branch.

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/dispatch.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "rt/detail/wait_list.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"

namespace vessiq::rt {

template <class T>
using ValueOf = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

// State of a group of branches; touched only on `strand`.
struct Group {
  Group(const Executor& executor, std::size_t count, bool first_wins);

  asio::strand<Executor> strand;
  std::unique_ptr<asio::cancellation_signal[]> signals;
  std::vector<bool> done;
  std::size_t remaining;
  const bool first_wins;
  std::optional<std::size_t> winner;
  std::exception_ptr error;
  std::shared_ptr<Waiter> parent;

  // Decides the outcome when branch `index` is the first to end (race) and cancels the others.
  bool claim(std::size_t index);
  void cancel_all(asio::cancellation_type type);
  void branch_ended(const std::shared_ptr<Group>& self, std::size_t index, std::exception_ptr error);
  // A random order in which to start `count` branches.
  static std::vector<std::size_t> start_order(std::size_t count);
};

// Starts a branch on the group's strand; `store` keeps its value if the group wants it.
template <class T, class Store>
void start_branch(const std::shared_ptr<Group>& group, std::size_t index, Task<T> task, Store store) {
  if (group->first_wins && group->winner) {
    // Decided by a branch that completed while starting: this one never runs.
    group->done[index] = true;
    --group->remaining;
    return;
  }
  auto body = [](std::shared_ptr<Group> group, std::size_t index, Task<T> task, Store store) -> Task<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      if (!group->first_wins || group->claim(index))
        store(std::monostate{});
    } else {
      auto value = co_await std::move(task);
      if (!group->first_wins || group->claim(index))
        store(std::move(value));
    }
  };
  asio::co_spawn(
      group->strand, body(group, index, std::move(task), std::move(store)),
      asio::bind_cancellation_slot(group->signals[index].slot(), [group, index](std::exception_ptr error) {
        group->branch_ended(group, index, std::move(error));
      }));
}

// Runs `launch` on the group's strand and waits until every branch has ended.
template <class Launch>
Task<void> run_group(std::shared_ptr<Group> group, Launch launch) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      [&](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([group](asio::cancellation_type type) {
            asio::dispatch(group->strand, [group, type] { group->cancel_all(type); });
          });
        }
        auto waiter = std::make_shared<HandlerWaiter<decltype(handler)>>(std::move(handler));
        asio::dispatch(group->strand, [group, waiter, launch = std::move(launch)]() mutable {
          group->parent = waiter;
          launch();
          if (group->remaining == 0)
            std::exchange(group->parent, nullptr)->complete({});
        });
      },
      asio::use_awaitable);
  if (group->error)
    std::rethrow_exception(group->error);
}

template <class Result, class... Ts, std::size_t... I>
void start_race(const std::shared_ptr<Group>& group, std::shared_ptr<std::optional<Result>> result,
                std::tuple<Task<Ts>...>& tasks, std::index_sequence<I...>) {
  for (const std::size_t index : Group::start_order(sizeof...(Ts))) {
    ((index == I
          ? start_branch(group, I, std::move(std::get<I>(tasks)),
                         [result](auto value) { result->emplace(std::in_place_index<I>, std::move(value)); })
          : void()),
     ...);
  }
}

}  // namespace detail

template <class... Ts>
Task<std::variant<ValueOf<Ts>...>> race(Task<Ts>... branches) {
  using Result = std::variant<ValueOf<Ts>...>;
  auto group = std::make_shared<detail::Group>(co_await asio::this_coro::executor, sizeof...(Ts), true);
  auto result = std::make_shared<std::optional<Result>>();
  // A named launcher: g++ 12 mishandles a closure temporary passed to a coroutine inside co_await.
  auto launch = [group, result, tasks = std::tuple<Task<Ts>...>(std::move(branches)...)]() mutable {
    detail::start_race<Result>(group, result, tasks, std::index_sequence_for<Ts...>{});
  };
  co_await detail::run_group(group, std::move(launch));
  co_return std::move(**result);
}

template <class T>
Task<std::vector<ValueOf<T>>> join_all(std::vector<Task<T>> tasks) {
  const std::size_t count = tasks.size();
  auto group = std::make_shared<detail::Group>(co_await asio::this_coro::executor, count, false);
  auto values = std::make_shared<std::vector<std::optional<ValueOf<T>>>>(count);
  if (count > 0) {
    auto launch = [group, values, tasks = std::move(tasks)]() mutable {
      for (std::size_t i = 0; i < tasks.size(); ++i) {
        detail::start_branch(group, i, std::move(tasks[i]),
                             [values, i](auto value) { (*values)[i] = std::move(value); });
      }
    };
    co_await detail::run_group(group, std::move(launch));
  }
  std::vector<ValueOf<T>> out;
  out.reserve(count);
  for (auto& value : *values)
    out.push_back(std::move(*value));
  co_return out;
}

template <class T>
Task<std::optional<ValueOf<T>>> timeout(Duration limit, Task<T> task) {
  auto outcome = co_await race(std::move(task), sleep(limit));
  if (outcome.index() == 1)
    co_return std::nullopt;
  co_return std::move(std::get<0>(outcome));
}

}  // namespace vessiq::rt
