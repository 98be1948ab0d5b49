/*
 * Gives the handlers their view of the local game folder: where it is, whether it may be served,
 * and its state after an operation. Shared state is read under short locks and copied out, except
 * in the servability check, which needs its locks until it has finished.
 */
#include "peer/handlers/local_game.hpp"

#include "peer/handlers/broadcast.hpp"
#include "peer/library/game_root.hpp"
#include "peer/library/scan.hpp"

namespace vessiq::peer::handlers {

rt::Task<std::filesystem::path> current_game_dir(const PeerCtx& ctx) {
  const auto dir = co_await ctx.game_dir->read();
  co_return *dir;
}

rt::Task<bool> is_locally_servable(const PeerCtx& ctx, const std::filesystem::path& game_dir,
                                   const std::string& id) {
  // Both guards live in this frame until the blocking check returns, so neither the operations nor
  // the catalogue can change under the references it uses.
  const auto operations = co_await ctx.operations->read_operations();
  const auto catalog = co_await ctx.catalog->read();
  auto check = [&] { return library::is_locally_servable(game_dir, id, *operations, *catalog); };
  co_return co_await rt::spawn_blocking(std::move(check));
}

rt::Task<Result<void>> refresh_local_library(const PeerCtx& ctx, const EventSender& tx,
                                             const std::string& id) {
  auto game_dir = co_await current_game_dir(ctx);
  CatalogIds ids;
  {
    // The ids are copied so that the catalogue is not locked during the rescan.
    const auto catalog = co_await ctx.catalog->read();
    ids = *catalog;
  }
  auto scan = co_await library::rescan_local_game(std::move(game_dir), ctx.state_dir, std::move(ids), id);
  if (!scan)
    co_return fail(std::move(scan).error());
  co_await broadcast_library_delta(ctx, tx, id, std::move(*scan), false);
  co_return Result<void>{};
}

}  // namespace vessiq::peer::handlers
