#pragma once
#include "peer/internal.hpp"

// The digest and the Hello snapshot of the local library as this peer last published it.

#include <cstdint>
#include <map>
#include <string>

#include "peer/local_library.hpp"
#include "proto/records.hpp"

namespace vessiq::peer::library {

/// The library digest: SipHash-1-3 with zero keys over the summaries ordered by `id`
/// (byte-wise), each fed field by field. Does not depend on the map's keys or order.
std::uint64_t compute_library_digest(const std::map<std::string, proto::GameSummary>& games);

/// The Hello snapshot: the state's revision and a copy of every summary, ordered by `id` as in the digest.
proto::LibrarySnapshot library_snapshot(const LocalLibraryState& state);

}  // namespace vessiq::peer::library
