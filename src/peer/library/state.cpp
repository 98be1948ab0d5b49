/*
 * Turns the map of game summaries into two views in one order, by `id`: a 64-bit digest and a
 * snapshot copy. Both walk pointers into the caller's map, which must not change meanwhile.
 */
#include "peer/library/state.hpp"

#include <algorithm>
#include <vector>

#include "peer/library/siphash.hpp"

namespace vessiq::peer::library {
namespace {

// The summaries ordered by id; std::string compares its bytes as unsigned char, so this is byte order.
std::vector<const proto::GameSummary*> sorted_by_id(const std::map<std::string, proto::GameSummary>& games) {
  std::vector<const proto::GameSummary*> out;
  out.reserve(games.size());
  for (const auto& [key, summary] : games)
    out.push_back(&summary);
  std::stable_sort(out.begin(), out.end(), [](const auto* a, const auto* b) { return a->id < b->id; });
  return out;
}

}  // namespace

std::uint64_t compute_library_digest(const std::map<std::string, proto::GameSummary>& games) {
  SipHasher13 hasher;
  for (const proto::GameSummary* s : sorted_by_id(games)) {
    hasher.write(s->id);
    // 0xff cannot occur in UTF-8 text, so it marks where a string ends: id "ab" with name "c"
    // hashes differently from "a" with "bc".
    hasher.write_u8(0xff);
    hasher.write(s->name);
    hasher.write_u8(0xff);
    hasher.write_u64(s->size);
    hasher.write_u8(s->downloaded ? 1 : 0);
    hasher.write_u8(s->installed ? 1 : 0);
    // The leading 1 or 0 tells an empty version from an absent one.
    if (s->ovk_version) {
      hasher.write_u64(1);
      hasher.write(*s->ovk_version);
      hasher.write_u8(0xff);
    } else {
      hasher.write_u64(0);
    }
    hasher.write_u64(s->manifest_hash);
    // Every availability other than Ready hashes alike, so a change among those leaves the digest
    // as it was.
    hasher.write_u64(s->availability == db::Availability::Ready ? 0 : 1);
  }
  return hasher.finish();
}

proto::LibrarySnapshot library_snapshot(const LocalLibraryState& state) {
  proto::LibrarySnapshot snapshot;
  snapshot.library_rev = state.revision;
  for (const proto::GameSummary* s : sorted_by_id(state.games))
    snapshot.games.push_back(*s);
  return snapshot;
}

}  // namespace vessiq::peer::library
