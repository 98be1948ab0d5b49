/*
 * Ties peer addresses to peer ids through the table, so that a peer can be followed after it
 * moves: peer_ids_at takes the ids, look_up later turns them into present addresses, and current
 * answers from that snapshot without the lock.
 */
#include "peer/download/peer_addresses.hpp"

namespace vessiq::peer::download {

PeerIds peer_ids_at(const PeerDb& table, const std::vector<SocketAddr>& addresses) {
  PeerIds ids;
  for (const auto& addr : addresses) {
    auto id = table.peer_id_for_addr(addr);
    const PeerEntry* entry = id ? table.find(*id) : nullptr;
    if (entry != nullptr && entry->addr == addr)
      ids.emplace(addr, std::move(*id));
  }
  return ids;
}

rt::Task<PeerAddresses> PeerAddresses::look_up(const ChunkDownloadContext& ctx) {
  PeerAddresses out;
  if (!ctx.peer_db || ctx.peer_ids.empty())
    co_return out;
  const auto table = co_await ctx.peer_db->read();
  for (const auto& [start, id] : ctx.peer_ids) {
    const PeerEntry* entry = table->find(id);
    // An empty value marks a peer that has left; without the entry, current would return the old
    // address.
    out.known_.emplace(start, entry ? std::optional(entry->addr) : std::nullopt);
  }
  co_return out;
}

std::optional<SocketAddr> PeerAddresses::current(const SocketAddr& start) const {
  const auto found = known_.find(start);
  return found == known_.end() ? std::optional(start) : found->second;
}

}  // namespace vessiq::peer::download
