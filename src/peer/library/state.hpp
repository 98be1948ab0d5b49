#pragma once

// The local library as this peer last published it.

#include <cstdint>
#include <map>
#include <string>

#include "proto/records.hpp"

namespace vessiq::peer::library {

/// The digest of a library without games.
inline constexpr std::uint64_t kEmptyLibraryDigest = 15130871412783076140ULL;

/// The published library: its summaries by game id, its revision and the digest of the summaries.
/// Invariant: `digest` is the digest of `games`.
struct LocalLibraryState {
  std::map<std::string, proto::GameSummary> games;
  std::uint64_t revision = 0;
  std::uint64_t digest = kEmptyLibraryDigest;
};

/// The library digest: SipHash-1-3 with zero keys over the summaries ordered by `id`
/// (byte-wise), each fed field by field. Does not depend on the map's keys or order.
std::uint64_t compute_library_digest(const std::map<std::string, proto::GameSummary>& games);

/// The Hello snapshot: the state's revision and a copy of every summary, ordered by `id` as in the digest.
proto::LibrarySnapshot library_snapshot(const LocalLibraryState& state);

}  // namespace vessiq::peer::library
