#pragma once
#include "peer/internal.hpp"

// The local library as this peer last published it: held by the runtime's context, kept by the library.

#include <cstdint>
#include <map>
#include <string>

#include "proto/records.hpp"

namespace vessiq::peer {

/// The digest of a library without games.
inline constexpr std::uint64_t kEmptyLibraryDigest = 15130871412783076140ULL;

/// The published library: its summaries by game id, its revision and the digest of the summaries.
/// Invariant: `digest` is the digest of `games` (library::compute_library_digest).
struct LocalLibraryState {
  std::map<std::string, proto::GameSummary> games;
  std::uint64_t revision = 0;
  std::uint64_t digest = kEmptyLibraryDigest;
};

}  // namespace vessiq::peer
