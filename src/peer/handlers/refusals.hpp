#pragma once
#include "peer/internal.hpp"

// The checks that turn a command away before it starts: a game outside the catalogue, a game that has an
// operation already. Each logs its warning under "vessiq_peer::handlers".

#include <string>
#include <string_view>

#include "peer/context.hpp"

namespace vessiq::peer::handlers {

/// Whether the catalogue holds the id (exact text).
rt::Task<bool> is_catalog_game(const PeerCtx& ctx, const std::string& id);

/// The warning "Ignoring {command} for non-catalog game {}" when the game is not in the catalogue.
rt::Task<bool> in_catalog_or_refuse(const PeerCtx& ctx, const std::string& id, std::string_view command);

/// `begin_operation` of the context's operations, with the warning "Operation for {} already in progress;
/// ignoring {command}" when busy.
rt::Task<bool> begin_or_refuse(const PeerCtx& ctx, const EventSender& tx, const std::string& id,
                               OperationKind kind, std::string_view command);

}  // namespace vessiq::peer::handlers
