#pragma once
#include "peer/internal.hpp"

// Publishing a library scan: the local state, the local game database, `LocalLibraryChanged` for the listener
// and a `LibraryDelta` to every known peer. Log target "vessiq_peer::handlers".

#include <optional>
#include <string>

#include "peer/context.hpp"
#include "peer/events.hpp"
#include "peer/library/scan.hpp"

namespace vessiq::peer::handlers {

/// Publishes one scan. A game with an operation under way (other than `game_id`) keeps its published summary.
/// Returns nothing and never fails.
rt::Task<void> broadcast_library_delta(const PeerCtx& ctx, const EventSender& tx,
                                       std::optional<std::string> game_id, library::LocalLibraryScan scan,
                                       bool emit_when_unchanged);

/// The delta from `from` to the scanned summaries.
proto::LibraryDelta make_delta(const std::map<std::string, proto::GameSummary>& from, std::uint64_t from_rev,
                               const std::map<std::string, proto::GameSummary>& to, std::uint64_t to_rev);

}  // namespace vessiq::peer::handlers
