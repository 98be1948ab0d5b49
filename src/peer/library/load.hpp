#pragma once
#include "peer/internal.hpp"

// `load_local_library`: scan the game directory and publish the result in one step. Publication
// is `broadcast_library_delta` of the command handling, which this library does not own: callers
// pass it in.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "peer/context.hpp"
#include "peer/events.hpp"
#include "peer/library/scan.hpp"
#include "rt/runtime.hpp"
#include "util/error.hpp"

namespace vessiq::peer::library {

namespace fs = std::filesystem;

/// The command handling's `broadcast_library_delta`: publishes one scan (the optional id is the game a
/// single-game rescan was for; `emit_when_unchanged` forces `LocalLibraryChanged`). Returns nothing and never
/// fails. The context and the sender stay alive until the returned task has ended.
using BroadcastLibraryDelta = std::function<rt::Task<void>(const PeerCtx& ctx, const EventSender& tx,
                                                           std::optional<std::string> game_id,
                                                           LocalLibraryScan scan, bool emit_when_unchanged)>;

/// Copies the catalogue ids, runs `scan_local_library` on `game_dir` and the context's state directory, and
/// on success awaits `broadcast` with no game id. A failed scan publishes nothing and is returned unchanged.
rt::Task<Result<void>> load_local_library(const PeerCtx& ctx, const EventSender& tx, fs::path game_dir,
                                          bool emit_when_unchanged, const BroadcastLibraryDelta& broadcast);

}  // namespace vessiq::peer::library
