/*
 * Holds the two checks a command passes before it may work on a game: the id is in the catalogue,
 * and no other operation holds the game. Each logs its refusal with the command's name and returns
 * false, leaving it to the caller to stop and to send an event if one is wanted.
 */
#include "peer/handlers/refusals.hpp"

#include "log/log.hpp"
#include "peer/handlers/target.hpp"

namespace vessiq::peer::handlers {

rt::Task<bool> is_catalog_game(const PeerCtx& ctx, const std::string& id) {
  const auto catalog = co_await ctx.catalog->read();
  co_return catalog->contains(id);
}

rt::Task<bool> in_catalog_or_refuse(const PeerCtx& ctx, const std::string& id, std::string_view command) {
  const bool known = co_await is_catalog_game(ctx, id);
  if (!known)
    log::warn(kTarget, "Ignoring {} for non-catalog game {}", command, id);
  co_return known;
}

rt::Task<bool> begin_or_refuse(const PeerCtx& ctx, const EventSender& tx, const std::string& id,
                               OperationKind kind, std::string_view command) {
  // On true the entry is registered and the caller must see that it is ended; on false the
  // existing entry belongs to another operation and must be left alone.
  const bool begun = co_await ctx.operations->begin_operation(tx, id, kind);
  if (!begun)
    log::warn(kTarget, "Operation for {} already in progress; ignoring {}", id, command);
  co_return begun;
}

}  // namespace vessiq::peer::handlers
