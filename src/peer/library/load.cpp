/*
 * Takes a snapshot of the catalogue ids, scans with it and hands a successful result to the
 * caller's `broadcast`.
 */
#include "peer/library/load.hpp"

namespace vessiq::peer::library {

rt::Task<Result<void>> load_local_library(const PeerCtx& ctx, const EventSender& tx, fs::path game_dir,
                                          bool emit_when_unchanged, const BroadcastLibraryDelta& broadcast) {
  CatalogIds ids;
  {
    // The read lock ends with this block, so a long scan never holds up a catalogue writer.
    const auto catalog = co_await ctx.catalog->read();
    ids = *catalog;
  }
  auto scan = co_await scan_local_library(std::move(game_dir), ctx.state_dir, std::move(ids));
  if (!scan)
    co_return fail(std::move(scan).error());
  co_await broadcast(ctx, tx, std::nullopt, std::move(*scan), emit_when_unchanged);
  co_return Result<void>{};
}

}  // namespace vessiq::peer::library
