#include "peer/handlers/command_loop.hpp"

#include "log/log.hpp"
#include "rt/race.hpp"

namespace vessiq::peer::handlers {

namespace {

constexpr std::string_view kTarget = "vessiq_peer::handlers";

rt::Task<void> cancel_download(const PeerCtx& ctx, const std::string& id) {
  auto downloads = co_await ctx.active_downloads->read();
  if (const auto it = downloads->find(id); it != downloads->end()) {
    it->second.token.cancel();
    log::info(kTarget, "Cancelling download for game {}", id);
  } else {
    log::warn(kTarget, "Ignoring cancel request for inactive download {}", id);
  }
}

rt::Task<void> handle(PeerCtx& ctx, EventSender& tx, PeerCommand command) {
  if (std::holds_alternative<commands::ListGames>(command)) {
    log::info(kTarget, "ListGames command received");
    co_await emit_peer_game_list(ctx.peer_db, tx);
  } else if (std::holds_alternative<commands::GetPeerCount>(command)) {
    log::info(kTarget, "GetPeerCount command received");
    co_await emit_peer_count(ctx.peer_db, tx);
  } else if (const auto* cancel = std::get_if<commands::CancelDownload>(&command)) {
    co_await cancel_download(ctx, cancel->id);
  } else {
    log::warn(kTarget, "Ignoring command {}: this runtime does not handle it", command.index());
  }
}

}  // namespace

rt::Task<Result<void>> command_loop(PeerCtx& ctx, EventSender& tx, CommandReceiver& commands) {
  for (;;) {
    auto next = co_await rt::race(ctx.shutdown.cancelled(), commands.recv());
    if (next.index() == 0)
      co_return Result<void>{};
    auto& command = std::get<1>(next);
    if (!command) {
      if (ctx.shutdown.is_cancelled())
        co_return Result<void>{};
      co_return fail("peer command channel closed unexpectedly");
    }
    co_await handle(ctx, tx, std::move(*command));
  }
}

}  // namespace vessiq::peer::handlers
