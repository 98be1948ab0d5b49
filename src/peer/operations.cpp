/*
 * Tracks which operation each game is busy with and which downloads can be cancelled, in two maps
 * behind separate locks. A download enters both maps through `begin_download`, then turns into an
 * install, ends through `finish_download_operation`, or is stopped from outside by
 * `stop_download`. Changes to the operations are published, except in `stop_download`, which only
 * reports what it did. A task that ends early is covered by its guard, whose destructor cannot
 * await: it tries each lock once and otherwise spawns a coroutine that waits for it.
 */
#include "peer/operations.hpp"

#include "log/log.hpp"
#include "peer/events.hpp"

namespace vessiq::peer {

namespace {
constexpr std::string_view kTarget = "vessiq_peer::context";
// The handlers' steps log under their own target, as they did when the handlers held the maps.
constexpr std::string_view kHandlersTarget = "vessiq_peer::handlers";

// The guard's deferred clean-ups own the registry until they have run.
rt::Task<void> later_cleanup_operation(SharedOperations operations, EventSender tx, std::string id) {
  co_await operations->cleanup_operation_state(std::move(tx), std::move(id));
}

rt::Task<void> later_cleanup_download(SharedOperations operations, std::string id) {
  co_await operations->cleanup_download_state(std::move(id));
}

}  // namespace

// The value is used as an index, so the names must stay in the order of the enumerators, and a new
// kind needs its name here.
std::string_view operation_kind_name(OperationKind kind) {
  static constexpr std::string_view kNames[] = {"Downloading", "Installing", "Updating", "Uninstalling",
                                                "RemovingDownload"};
  return kNames[static_cast<std::size_t>(kind)];
}

// The lock travels with the returned guard: until the caller drops it, every method that writes
// the operations has to wait.
rt::Task<rt::ReadGuard<ActiveOperationsMap>> OperationRegistry::read_operations() {
  co_return co_await operations_.read();
}

rt::Task<ActiveOperationsMap> OperationRegistry::operations() {
  const auto operations = co_await operations_.read();
  co_return *operations;
}

// The answer can be out of date once the lock is released. To claim a game, rely on the result of
// `begin_operation`, which checks and enters under one write lock.
rt::Task<bool> OperationRegistry::has_operation(std::string id) {
  const auto operations = co_await operations_.read();
  co_return operations->contains(id);
}

rt::Task<std::set<std::string>> OperationRegistry::operation_ids() {
  std::set<std::string> ids;
  const auto operations = co_await operations_.read();
  for (const auto& [id, kind] : *operations)
    ids.insert(id);
  co_return ids;
}

rt::Task<std::optional<rt::CancellationToken>> OperationRegistry::download_token(std::string id) {
  const auto downloads = co_await downloads_.read();
  if (const auto it = downloads->find(id); it != downloads->end())
    co_return it->second.token;
  co_return std::nullopt;
}

// The inner scope releases the write lock before `publish`, which takes the read lock of the same
// map and would otherwise wait for this coroutine forever. The published list is therefore read
// afresh and may already contain a later change.
rt::Task<bool> OperationRegistry::begin_operation(EventSender tx, std::string id, OperationKind kind) {
  {
    auto operations = co_await operations_.write();
    if (!operations->emplace(id, kind).second)
      co_return false;
  }
  co_await publish(std::move(tx));
  co_return true;
}

rt::Task<void> OperationRegistry::end_operation(EventSender tx, std::string id) {
  // Carries the outcome out of the locked scope, so that ending a game without an entry publishes
  // nothing.
  bool removed = false;
  {
    auto operations = co_await operations_.write();
    removed = operations->erase(id) > 0;
  }
  if (removed)
    co_await publish(std::move(tx));
}

rt::Task<bool> OperationRegistry::transition_download_to_install(EventSender tx, std::string id,
                                                                 OperationKind target) {
  bool changed = false;
  {
    auto operations = co_await operations_.write();
    const auto it = operations->find(id);
    if (it == operations->end()) {
      log::warn(kHandlersTarget, "Cannot transition {} from download to install; operation is not active",
                id);
    } else if (it->second != OperationKind::Downloading) {
      log::warn(kHandlersTarget, "Cannot transition {} from download to install; current operation is {}", id,
                operation_kind_name(it->second));
    } else {
      // Changing the kind in place leaves no moment without an entry, so no other operation can
      // claim the game between its download and its install.
      it->second = target;
      changed = true;
    }
  }
  if (changed)
    co_await publish(std::move(tx));
  co_return changed;
}

rt::Task<void> OperationRegistry::clear_active_download(std::string id, rt::CancellationToken token) {
  std::optional<rt::CancellationToken> removed;  // released after the lock, never cancelled
  auto downloads = co_await downloads_.write();
  // The token is compared as well as the id, because the entry may have been replaced since the
  // caller's download began.
  if (const auto it = downloads->find(id); it != downloads->end() && it->second.token == token) {
    removed = std::move(it->second.token);
    downloads->erase(it);
  }
}

rt::Task<void> OperationRegistry::finish_download_operation(EventSender tx, std::string id,
                                                            rt::CancellationToken token) {
  bool removed = false;
  {
    auto operations = co_await operations_.write();
    if (const auto it = operations->find(id);
        it != operations->end() && it->second == OperationKind::Downloading) {
      operations->erase(it);
      removed = true;
    }
  }
  if (removed)
    co_await publish(std::move(tx));
  // The game is already free at this point, so a new `begin_download` may have stored its own
  // token; passing this download's token keeps that newer entry intact.
  co_await clear_active_download(std::move(id), std::move(token));
}

// Does not look at the operations, and a token that gets overwritten here is dropped without being
// cancelled.
rt::Task<void> OperationRegistry::record_download(std::string id, ActiveDownload entry) {
  auto downloads = co_await downloads_.write();
  (*downloads)[id] = std::move(entry);
}

rt::Task<std::optional<DownloadRun>> OperationRegistry::begin_download(EventSender tx, std::string id,
                                                                       rt::CancellationToken token) {
  // The number is never read; only the lifetime counts. The map keeps a weak reference and the
  // returned `DownloadRun` the strong one, so `task_running()` turns false when the run is
  // destroyed.
  auto running = std::make_shared<const int>(0);
  {
    auto operations = co_await operations_.write();
    if (!operations->try_emplace(id, OperationKind::Downloading).second)
      co_return std::nullopt;
    // Taken while the operations are still locked, so `stop_download` cannot see the Downloading
    // entry without its token and mistake it for a download that has no task.
    auto downloads = co_await downloads_.write();
    (*downloads)[id] = ActiveDownload{token, running};
    emit_active_operations(tx, *operations);
  }
  // `shared_from_this` requires that the registry is owned by a `shared_ptr`. The guard then keeps
  // it alive for as long as the run exists.
  co_return DownloadRun{OperationGuard::for_download(std::move(id), shared_from_this(), std::move(tx)),
                        std::move(token), std::move(running)};
}

rt::Task<DownloadStop> OperationRegistry::stop_download(std::string id) {
  DownloadStop stop;
  std::optional<rt::CancellationToken> token;
  {
    auto operations = co_await operations_.write();
    const auto op = operations->find(id);
    if (op == operations->end() || op->second != OperationKind::Downloading)
      co_return stop;
    auto downloads = co_await downloads_.write();
    bool task_running = false;
    if (const auto it = downloads->find(id); it != downloads->end()) {
      token = it->second.token;
      task_running = it->second.task_running();
      downloads->erase(it);
    }
    // With a running task the answer is cancelled only, and the task removes the operation itself.
    // An entry whose task has ended gives both flags, and a missing entry gives only
    // `operation_removed`.
    if (!task_running) {
      operations->erase(op);
      stop.operation_removed = true;
    }
  }
  // Both locks are released by now, so whatever reacts to the cancellation does not find them held
  // by this call.
  if (token) {
    token->cancel();
    stop.cancelled = true;
  }
  co_return stop;
}

rt::Task<void> OperationRegistry::publish(EventSender tx) {
  const auto operations = co_await operations_.read();
  emit_active_operations(tx, *operations);
}

// Emits from the map it has locked instead of calling `publish`, which would wait for this very
// lock.
rt::Task<void> OperationRegistry::cleanup_operation_state(EventSender tx, std::string id) {
  auto operations = co_await operations_.write();
  if (operations->erase(id) > 0)
    emit_active_operations(tx, *operations);
}

rt::Task<void> OperationRegistry::cleanup_download_state(std::string id) {
  auto downloads = co_await downloads_.write();
  if (const auto it = downloads->find(id); it != downloads->end() && !it->second.task_running())
    downloads->erase(it);
}

// True means that the lock was obtained, even if there was no entry to remove; false tells the
// guard to defer the work.
bool OperationRegistry::try_cleanup_operation(const EventSender& tx, const std::string& id) {
  auto operations = operations_.try_write();
  if (!operations)
    return false;
  if ((*operations)->erase(id) > 0)
    emit_active_operations(tx, **operations);
  return true;
}

bool OperationRegistry::try_cleanup_download(const std::string& id) {
  auto downloads = downloads_.try_write();
  if (!downloads)
    return false;
  (*downloads)->erase(id);
  return true;
}

OperationGuard::OperationGuard(std::string game_id, SharedOperations operations, EventSender event_tx)
    : game_id_(std::move(game_id)), operations_(std::move(operations)), event_tx_(std::move(event_tx)) {}

OperationGuard OperationGuard::for_download(std::string game_id, SharedOperations operations,
                                            EventSender event_tx) {
  OperationGuard guard(std::move(game_id), std::move(operations), std::move(event_tx));
  guard.clears_download_ = true;
  return guard;
}

// Disarms the source, so only one guard cleans up. The source's registry pointer is empty
// afterwards, and the destructor must return before using it.
OperationGuard::OperationGuard(OperationGuard&& other) noexcept
    : game_id_(std::move(other.game_id_)),
      operations_(std::move(other.operations_)),
      event_tx_(std::move(other.event_tx_)),
      clears_download_(other.clears_download_),
      armed_(std::exchange(other.armed_, false)) {}

OperationGuard::~OperationGuard() {
  if (!armed_)
    return;
  log::error(kTarget, "Operation guard is cleaning up {}; operation ended without explicit state cleanup",
             game_id_);
  clean_operation();
  if (clears_download_)
    clean_download();
}

void OperationGuard::clean_operation() {
  if (operations_->try_cleanup_operation(event_tx_, game_id_))
    return;
  auto* runtime = rt::Runtime::current();
  // Without a runtime nothing can wait for the lock, so the entry stays and the game keeps
  // counting as busy.
  if (runtime == nullptr) {
    log::error(kTarget, "Cannot clean operation state for {}: no async runtime is available", game_id_);
    return;
  }
  // The coroutine gets its own copies of the registry pointer, sender and id, since this guard is
  // being destroyed and may be gone before it runs.
  rt::spawn(runtime->executor(), later_cleanup_operation(operations_, event_tx_, game_id_));
}

void OperationGuard::clean_download() {
  if (operations_->try_cleanup_download(game_id_))
    return;
  auto* runtime = rt::Runtime::current();
  if (runtime == nullptr) {
    log::error(kTarget, "Cannot clean active download state for {}: no async runtime is available", game_id_);
    return;
  }
  rt::spawn(runtime->executor(), later_cleanup_download(operations_, game_id_));
}

}  // namespace vessiq::peer
