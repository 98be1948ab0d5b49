#include "peer/operations.hpp"

#include "log/log.hpp"
#include "peer/events.hpp"

namespace vessiq::peer {

namespace {
constexpr std::string_view kTarget = "vessiq_peer::context";
}  // namespace

std::string_view operation_kind_name(OperationKind kind) {
  static constexpr std::string_view kNames[] = {"Downloading", "Installing", "Updating", "Uninstalling",
                                                "RemovingDownload"};
  return kNames[static_cast<std::size_t>(kind)];
}

OperationGuard::OperationGuard(std::string game_id, SharedActiveOperations active_operations,
                               EventSender event_tx)
    : game_id_(std::move(game_id)),
      active_operations_(std::move(active_operations)),
      event_tx_(std::move(event_tx)) {}

OperationGuard::OperationGuard(std::string game_id, SharedActiveOperations active_operations,
                               SharedActiveDownloads active_downloads, EventSender event_tx)
    : game_id_(std::move(game_id)),
      active_operations_(std::move(active_operations)),
      active_downloads_(std::move(active_downloads)),
      event_tx_(std::move(event_tx)),
      clears_download_(true) {}

OperationGuard::OperationGuard(OperationGuard&& other) noexcept
    : game_id_(std::move(other.game_id_)),
      active_operations_(std::move(other.active_operations_)),
      active_downloads_(std::move(other.active_downloads_)),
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
  if (auto guard = active_operations_->try_write()) {
    if ((*guard)->erase(game_id_) > 0)
      emit_active_operations(event_tx_, **guard);
    return;
  }
  auto* runtime = rt::Runtime::current();
  if (runtime == nullptr) {
    log::error(kTarget, "Cannot clean operation state for {}: no async runtime is available", game_id_);
    return;
  }
  rt::spawn(runtime->executor(), cleanup_operation_state(active_operations_, event_tx_, game_id_));
}

void OperationGuard::clean_download() {
  if (auto guard = active_downloads_->try_write()) {
    (*guard)->erase(game_id_);
    return;
  }
  auto* runtime = rt::Runtime::current();
  if (runtime == nullptr) {
    log::error(kTarget, "Cannot clean active download state for {}: no async runtime is available", game_id_);
    return;
  }
  rt::spawn(runtime->executor(), cleanup_download_state(active_downloads_, game_id_));
}

rt::Task<void> cleanup_operation_state(SharedActiveOperations active_operations, EventSender event_tx,
                                       std::string game_id) {
  auto guard = co_await active_operations->write();
  if (guard->erase(game_id) > 0)
    emit_active_operations(event_tx, *guard);
}

rt::Task<void> cleanup_download_state(SharedActiveDownloads active_downloads, std::string game_id) {
  auto guard = co_await active_downloads->write();
  if (const auto it = guard->find(game_id); it != guard->end() && !it->second.task_running())
    guard->erase(it);
}

rt::Task<std::optional<DownloadRun>> begin_download(SharedActiveOperations active_operations,
                                                    SharedActiveDownloads active_downloads,
                                                    EventSender event_tx, std::string game_id,
                                                    rt::CancellationToken token) {
  auto running = std::make_shared<const int>(0);
  {
    auto operations = co_await active_operations->write();
    if (!operations->try_emplace(game_id, OperationKind::Downloading).second)
      co_return std::nullopt;
    auto downloads = co_await active_downloads->write();
    (*downloads)[game_id] = ActiveDownload{token, running};
    emit_active_operations(event_tx, *operations);
  }
  co_return DownloadRun{OperationGuard(std::move(game_id), std::move(active_operations),
                                       std::move(active_downloads), std::move(event_tx)),
                        std::move(token), std::move(running)};
}

rt::Task<DownloadStop> stop_download(SharedActiveOperations active_operations,
                                     SharedActiveDownloads active_downloads, std::string game_id) {
  DownloadStop stop;
  std::optional<rt::CancellationToken> token;
  {
    auto operations = co_await active_operations->write();
    const auto op = operations->find(game_id);
    if (op == operations->end() || op->second != OperationKind::Downloading)
      co_return stop;
    auto downloads = co_await active_downloads->write();
    bool task_running = false;
    if (const auto it = downloads->find(game_id); it != downloads->end()) {
      token = it->second.token;
      task_running = it->second.task_running();
      downloads->erase(it);
    }
    if (!task_running) {
      operations->erase(op);
      stop.operation_removed = true;
    }
  }
  if (token) {
    token->cancel();
    stop.cancelled = true;
  }
  co_return stop;
}

}  // namespace vessiq::peer
