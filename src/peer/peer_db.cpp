/*
 * Keeps the table of known peers, indexed by id and by address, and works out from their file
 * lists which file sizes hold and which peers can serve each file. For a game, the peers with the
 * latest version are picked first and their lists gathered; then each path is put to a vote, one
 * vote per peer, and the most frequent size wins. A single path without a clear winner fails the
 * whole result. The table does no locking of its own; `try_refresh_last_seen` shows it being used
 * behind a lock.
 */
#include "peer/peer_db.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <span>
#include <string_view>

#include "json/debug_format.hpp"
#include "log/log.hpp"
#include "platform/win_path.hpp"

namespace vessiq::peer {

namespace {

constexpr std::string_view kTarget = "vessiq_peer::peer_db";

bool same_ip(const proto::SocketAddr& a, const proto::SocketAddr& b) {
  return a.family == b.family && a.ip == b.ip;
}

// Null for a game the peer does not list as well as for one that is not Ready. The pointer leads
// into the entry and is valid only while its games stay unchanged.
const proto::GameSummary* ready_entry(const PeerEntry& entry, const std::string& game_id) {
  const auto it = entry.games.find(game_id);
  if (it == entry.games.end() || it->second.availability != db::Availability::Ready)
    return nullptr;
  return &it->second;
}

}  // namespace

// Equal addresses must hash alike, so a field that the equality of addresses ignores must not be
// mixed in here.
std::size_t SocketAddrHash::operator()(const proto::SocketAddr& addr) const noexcept {
  std::size_t h = static_cast<std::size_t>(addr.family) * 1000003u ^ addr.port;
  for (const auto byte : addr.ip)
    h = h * 31 + byte;
  return h ^ (static_cast<std::size_t>(addr.scope_id) << 17) ^ addr.flowinfo;
}

// In the answer, the first flag means that the peer is new, the second that a known peer has moved
// to another address.
PeerDb::Upsert PeerDb::upsert_peer(std::string id, const proto::SocketAddr& addr) {
  std::erase_if(lost_, [&](const auto& lost) { return lost.first == id || lost.second.addr == addr; });
  // An address belongs to one peer. If A is stored at an address and B arrives with the same one,
  // A is removed from both maps before B is entered.
  if (const auto it = addr_index_.find(addr); it != addr_index_.end() && it->second != id) {
    peers_.erase(it->second);
    addr_index_.erase(it);
  }
  const auto now = std::chrono::steady_clock::now();
  if (auto* entry = find(id)) {
    entry->last_seen = now;
    if (entry->addr == addr)
      return {false, false};
    // The old key has to go while the entry still holds it; after the overwrite it would linger
    // and keep resolving to this peer.
    addr_index_.erase(entry->addr);
    addr_index_[addr] = id;
    entry->addr = addr;
    return {false, true};
  }
  addr_index_[addr] = id;
  PeerEntry entry;
  entry.peer_id = id;
  entry.addr = addr;
  entry.last_seen = now;
  peers_.emplace(std::move(id), std::move(entry));
  log::info(kTarget, "Added peer: {}", addr.to_string());
  return {true, false};
}

std::optional<PeerEntry> PeerDb::remove_peer(const std::string& id) {
  const auto it = peers_.find(id);
  if (it == peers_.end())
    return std::nullopt;
  // Moved out before the erase, because its address is still needed to clear the index.
  PeerEntry entry = std::move(it->second);
  peers_.erase(it);
  addr_index_.erase(entry.addr);
  return entry;
}

// An unknown id leaves the lost peers untouched. A recorded one stays until `forget_lost`, or
// until `upsert_peer` sees its id or its address again.
std::optional<PeerEntry> PeerDb::remove_lost_peer(const std::string& id) {
  auto entry = remove_peer(id);
  if (entry)
    lost_.insert_or_assign(id, LostPeer{entry->addr, std::chrono::steady_clock::now()});
  return entry;
}

void PeerDb::forget_lost(const std::string& id) {
  lost_.erase(id);
}

// An exact match wins. Otherwise the port is ignored, and the IP decides if exactly one peer has
// it: with peers on ports 4000 and 4001 of one host, a lookup from port 5000 finds nothing, since
// either could be meant.
std::optional<std::string> PeerDb::peer_id_for_addr(const proto::SocketAddr& addr) const {
  if (const auto it = addr_index_.find(addr); it != addr_index_.end())
    return it->second;
  const PeerEntry* only = nullptr;
  for (const auto& [id, entry] : peers_) {
    if (!same_ip(entry.addr, addr))
      continue;
    if (only != nullptr)
      return std::nullopt;
    only = &entry;
  }
  if (only == nullptr)
    return std::nullopt;
  return only->peer_id;
}

std::vector<proto::SocketAddr> PeerDb::peers_with_game(const std::string& game_id) const {
  std::vector<proto::SocketAddr> out;
  for (const auto& [id, entry] : peers_) {
    if (ready_entry(entry, game_id) != nullptr)
      out.push_back(entry.addr);
  }
  return out;
}

std::vector<proto::SocketAddr> PeerDb::peers_with_latest_version(const std::string& game_id) const {
  const std::string* latest = nullptr;
  for (const auto& [id, entry] : peers_) {
    const auto* summary = ready_entry(entry, game_id);
    if (summary == nullptr || !summary->ovk_version)
      continue;
    // Versions are compared as strings. The pointer leads into the table, which does not change
    // during this call.
    if (latest == nullptr || *summary->ovk_version > *latest)
      latest = &*summary->ovk_version;
  }
  // No ready peer states a version, so all ready peers count. As soon as one does, those without a
  // version drop out in the loop below.
  if (latest == nullptr)
    return peers_with_game(game_id);
  std::vector<proto::SocketAddr> out;
  for (const auto& [id, entry] : peers_) {
    const auto* summary = ready_entry(entry, game_id);
    if (summary != nullptr && summary->ovk_version == *latest)
      out.push_back(entry.addr);
  }
  return out;
}

FileLists PeerDb::latest_file_lists(const std::string& game_id) const {
  const auto newest = peers_with_latest_version(game_id);
  FileLists out;
  if (newest.empty())
    return out;
  for (const auto& [id, entry] : peers_) {
    if (ready_entry(entry, game_id) == nullptr)
      continue;
    const auto files = entry.game_files.find(game_id);
    // A peer may have the latest version while its file list is not known; it is left out here and
    // has no vote.
    if (files == entry.game_files.end())
      continue;
    if (std::ranges::find(newest, entry.addr) == newest.end())
      continue;
    out.emplace_back(entry.addr, files->second);
  }
  return out;
}

std::vector<proto::SocketAddr> PeerDb::peer_addresses() const {
  std::vector<proto::SocketAddr> out;
  out.reserve(peers_.size());
  for (const auto& [id, entry] : peers_)
    out.push_back(entry.addr);
  return out;
}

PeerEntry* PeerDb::find(const std::string& id) {
  const auto it = peers_.find(id);
  return it == peers_.end() ? nullptr : &it->second;
}

const PeerEntry* PeerDb::find(const std::string& id) const {
  const auto it = peers_.find(id);
  return it == peers_.end() ? nullptr : &it->second;
}

// False only means that the lock was busy. An address that matches no peer, or several by IP,
// still gives true and changes nothing.
bool try_refresh_last_seen(rt::RwLock<PeerDb>& table, const proto::SocketAddr& addr) {
  auto db = table.try_write();
  if (!db)
    return false;
  if (const auto id = (**db).peer_id_for_addr(addr)) {
    if (auto* entry = (**db).find(*id))
      entry->last_seen = std::chrono::steady_clock::now();
  }
  return true;
}

namespace {

// One peer's vote on one path: its size and its first description of the path. A peer that lists the path
// with two sizes is `split` and does not vote. Votes of one path are chained through `next`.
struct Vote {
  std::size_t peer;
  std::uint64_t size;
  const db::GameFileDescription* description;
  bool split = false;
  // `SIZE_MAX` ends the chain. Links are indices into `votes`, so they survive a growing vector.
  std::size_t next = SIZE_MAX;
};

// Per normalised path, its chain of votes in list order, one per peer. The keys view the descriptions' own
// paths, or `normalised` for a path written with backslashes; few allocations, so long lists stay cheap.
struct Ballot {
  struct Chain {
    std::size_t first;
    std::size_t last;
  };
  // A deque, because appending to it does not move existing strings; the keys of `paths` view them
  // and would dangle if they moved.
  std::deque<std::string> normalised;
  // Keys can also view paths inside the lists, which must therefore outlive the ballot.
  std::unordered_map<std::string_view, Chain> paths;
  std::vector<Vote> votes;
};

// The lists are visited peer after peer, so a peer's earlier entry for a path is always its chain's last
// vote.
void collect_votes(const FileLists& lists, Ballot& ballot) {
  std::size_t entries = 0;
  std::size_t longest = 0;
  for (const auto& [addr, files] : lists) {
    entries += files.size();
    longest = std::max(longest, files.size());
  }
  // The lists are expected to overlap, so the longest one is the estimate for distinct paths. The
  // votes get the total of all entries, which they cannot exceed.
  ballot.paths.reserve(longest);
  ballot.votes.reserve(entries);
  for (std::size_t peer = 0; peer < lists.size(); ++peer) {
    for (const auto& file : lists[peer].second) {
      if (file.is_dir)
        continue;
      std::string_view path = file.relative_path;
      if (path.find('\\') != std::string_view::npos)
        path = ballot.normalised.emplace_back(platform::winpath::to_forward_slashes(path));
      // The 0 is a placeholder: `last` is set below, once the new vote's index is final.
      const auto [chain, added] = ballot.paths.try_emplace(path, Ballot::Chain{ballot.votes.size(), 0});
      if (!added) {
        auto& last = ballot.votes[chain->second.last];
        // The same peer lists the path again. Sizes 5 and 5 stay one vote, while 5 and 7 mark it
        // split, and a further entry cannot undo that.
        if (last.peer == peer) {
          last.split = last.split || last.size != file.size;
          continue;
        }
        last.next = ballot.votes.size();
      }
      chain->second.last = ballot.votes.size();
      ballot.votes.push_back({peer, file.size, &file});
    }
  }
}

// The votes of one path's chain that count, ordered by size and, among equal sizes, by list order.
void counted_by_size(const Ballot& ballot, std::size_t first, std::vector<Vote>& counted) {
  counted.clear();
  for (auto at = first; at != SIZE_MAX; at = ballot.votes[at].next) {
    if (!ballot.votes[at].split)
      counted.push_back(ballot.votes[at]);
  }
  // Equal sizes must be adjacent for `settle` to see them as runs. The stable sort keeps list
  // order within a run, so its first vote comes from the earliest list.
  if (counted.size() > 1)
    std::ranges::stable_sort(counted, {}, &Vote::size);
}

// The agreeing votes of one path (a run of `counted`), or the ambiguity error.
Result<std::span<const Vote>> settle(std::string_view path, const std::vector<Vote>& counted) {
  // A chain holds at least one vote, so nothing is left only when all of its votes are split.
  if (counted.empty())
    return fail("File size ambiguity for '{}': every peer that lists it reports more than one size",
                json::bounded_text(path));
  std::span<const Vote> best;
  std::size_t best_count = 0;
  for (auto run = counted.begin(); run != counted.end();) {
    const auto end =
        std::ranges::find_if(run, counted.end(), [&](const Vote& v) { return v.size != run->size; });
    const auto length = static_cast<std::size_t>(end - run);
    // Sizes 5, 5, 7 give a longest run of two and 5 wins. With 5, 5, 7, 7 the second run ties,
    // `best_count` becomes 2 and the vote fails. More than half is not needed: 5, 5, 7, 8 also
    // settles on 5.
    if (length > best.size()) {
      best = {run, end};
      best_count = 1;
    } else if (length == best.size()) {
      ++best_count;
    }
    run = end;
  }
  if (best_count == 1)
    return best;
  if (counted.size() == 2)
    return fail("File size ambiguity for '{}': two peers report different sizes, cannot determine majority",
                json::bounded_text(path));
  return fail("File size ambiguity for '{}': no clear majority among {} peers", json::bounded_text(path),
              counted.size());
}

}  // namespace

Result<MajorityValidation> majority_file_sizes(const FileLists& lists) {
  MajorityValidation out;
  std::vector<std::size_t> agreement(lists.size(), 0);
  Ballot ballot;
  collect_votes(lists, ballot);
  out.validated_files.reserve(ballot.paths.size());
  out.file_peers.reserve(ballot.paths.size());
  // Reused for each path to save allocations. `agreeing` views into it, so it is valid only until
  // the next round refills it.
  std::vector<Vote> counted;
  for (const auto& [path, chain] : ballot.paths) {
    counted_by_size(ballot, chain.first, counted);
    VESSIQ_TRY_ASSIGN(const auto agreeing, settle(path, counted));
    std::vector<proto::SocketAddr> peers;
    peers.reserve(agreeing.size());
    for (const auto& vote : agreeing) {
      ++agreement[vote.peer];
      peers.push_back(lists[vote.peer].first);
    }
    // The description is copied from the first agreeing peer and given the normalised path, so the
    // result does not depend on the lists or the ballot.
    auto description = *agreeing.front().description;
    description.relative_path = path;
    out.validated_files.push_back(std::move(description));
    out.file_peers.emplace(std::string(path), std::move(peers));
  }
  std::vector<std::pair<proto::SocketAddr, std::size_t>> ranked;
  for (std::size_t peer = 0; peer < lists.size(); ++peer) {
    // A peer that was outvoted on some paths still ranks by those it agreed on; one that never
    // agreed is left out.
    if (agreement[peer] > 0)
      ranked.emplace_back(lists[peer].first, agreement[peer]);
  }
  // Most agreements first. Ties are broken by address, so the order does not depend on how the
  // table was walked.
  std::ranges::sort(ranked, [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  for (const auto& [addr, count] : ranked)
    out.trusted_peers.push_back(addr);
  return out;
}

Result<MajorityValidation> majority_file_sizes(const PeerDb& peer_db, const std::string& game_id) {
  // The temporary lists live until the call returns, which is enough because the result holds
  // copies only.
  return majority_file_sizes(peer_db.latest_file_lists(game_id));
}

}  // namespace vessiq::peer
