#pragma once
#include "peer/internal.hpp"

// The per-game operations that change a game folder: install or update, uninstall, removal of the downloaded
// files. Each has the one shape of every operation handler: the catalogue check, `begin_operation`, an armed
// guard, the begin event, the work, its error record, the library refresh (after a failure too),
// `end_operation`, the guard disarmed, then the finished or failed event. Log target "vessiq_peer::handlers".

#include <filesystem>
#include <optional>
#include <string>

#include "peer/context.hpp"
#include "peer/events.hpp"

namespace vessiq::peer::handlers {

/// Where an install goes and which kind it is: an update when "local" is a folder.
struct InstallTarget {
  std::filesystem::path root;
  bool installed = false;
  OperationKind operation = OperationKind::Installing;
};

/// The catalogue check (a warning and no event) and the "version.ini" check (a warning and
/// `InstallGameFailed`); otherwise the target.
rt::Task<std::optional<InstallTarget>> check_install_preconditions(const PeerCtx& ctx, const EventSender& tx,
                                                                   const std::string& id);

/// The `InstallGame` task: the checks, the Installing or Updating entry, then `handle_install_game`.
rt::Task<void> install_task(PeerCtx ctx, EventSender tx, std::string id,
                            std::optional<std::string> player_name, std::optional<std::string> language);

/// Runs the install (or, with `installed`, the update) transaction of a game whose entry is registered
/// already, and ends that entry before it reports.
rt::Task<void> handle_install_game(const PeerCtx& ctx, const EventSender& tx, const std::string& id,
                                   std::filesystem::path root, bool installed,
                                   std::optional<std::string> player_name,
                                   std::optional<std::string> language);

/// The `UninstallGame` task.
rt::Task<void> handle_uninstall_game(PeerCtx ctx, EventSender tx, std::string id);

/// The `RemoveDownloadedGame` task.
rt::Task<void> remove_downloaded_task(PeerCtx ctx, EventSender tx, std::string id);

}  // namespace vessiq::peer::handlers
