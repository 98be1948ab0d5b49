#include "peer/peer_db.hpp"

#include <algorithm>
#include <map>

#include "log/log.hpp"
#include "platform/win_path.hpp"

namespace vessiq::peer {

namespace {

constexpr std::string_view kTarget = "vessiq_peer::peer_db";

bool same_ip(const proto::SocketAddr& a, const proto::SocketAddr& b) {
  return a.family == b.family && a.ip == b.ip;
}

const proto::GameSummary* ready_entry(const PeerEntry& entry, const std::string& game_id) {
  const auto it = entry.games.find(game_id);
  if (it == entry.games.end() || it->second.availability != db::Availability::Ready)
    return nullptr;
  return &it->second;
}

}  // namespace

std::size_t SocketAddrHash::operator()(const proto::SocketAddr& addr) const noexcept {
  std::size_t h = static_cast<std::size_t>(addr.family) * 1000003u ^ addr.port;
  for (const auto byte : addr.ip)
    h = h * 31 + byte;
  return h ^ (static_cast<std::size_t>(addr.scope_id) << 17) ^ addr.flowinfo;
}

PeerDb::Upsert PeerDb::upsert_peer(std::string id, const proto::SocketAddr& addr) {
  if (const auto it = addr_index_.find(addr); it != addr_index_.end() && it->second != id) {
    peers_.erase(it->second);
    addr_index_.erase(it);
  }
  const auto now = std::chrono::steady_clock::now();
  if (auto* entry = find(id)) {
    entry->last_seen = now;
    if (entry->addr == addr)
      return {false, false};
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
  PeerEntry entry = std::move(it->second);
  peers_.erase(it);
  addr_index_.erase(entry.addr);
  return entry;
}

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
    if (latest == nullptr || *summary->ovk_version > *latest)
      latest = &*summary->ovk_version;
  }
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

std::vector<std::pair<proto::SocketAddr, std::vector<db::GameFileDescription>>> PeerDb::latest_file_lists(
    const std::string& game_id) const {
  const auto newest = peers_with_latest_version(game_id);
  std::vector<std::pair<proto::SocketAddr, std::vector<db::GameFileDescription>>> out;
  if (newest.empty())
    return out;
  for (const auto& [id, entry] : peers_) {
    if (ready_entry(entry, game_id) == nullptr)
      continue;
    const auto files = entry.game_files.find(game_id);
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

namespace {

// The description that the first agreeing peer gave for a path, with the path normalised.
std::optional<db::GameFileDescription> agreed_description(const PeerDb& peer_db, const std::string& game_id,
                                                          const proto::SocketAddr& first_peer,
                                                          const std::string& path, std::uint64_t size) {
  const auto id = peer_db.peer_id_for_addr(first_peer);
  const PeerEntry* entry = id ? peer_db.find(*id) : nullptr;
  if (entry == nullptr)
    return std::nullopt;
  const auto files = entry->game_files.find(game_id);
  if (files == entry->game_files.end())
    return std::nullopt;
  for (const auto& file : files->second) {
    if (file.size == size && platform::winpath::to_forward_slashes(file.relative_path) == path) {
      auto copy = file;
      copy.relative_path = path;
      return copy;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<MajorityValidation> majority_file_sizes(const PeerDb& peer_db, const std::string& game_id) {
  MajorityValidation out;
  // Per path: size -> the peers that reported it.
  std::unordered_map<std::string, std::map<std::uint64_t, std::vector<proto::SocketAddr>>> reports;
  for (const auto& [addr, files] : peer_db.latest_file_lists(game_id)) {
    for (const auto& file : files) {
      if (!file.is_dir)
        reports[platform::winpath::to_forward_slashes(file.relative_path)][file.size].push_back(addr);
    }
  }
  std::map<proto::SocketAddr, std::size_t> agreement;
  for (const auto& [path, by_size] : reports) {
    std::size_t total = 0;
    std::size_t best = 0;
    std::size_t best_count = 0;
    const std::vector<proto::SocketAddr>* agreeing = nullptr;
    std::uint64_t settled = 0;
    for (const auto& [size, peers] : by_size) {
      total += peers.size();
      if (peers.size() > best) {
        best = peers.size();
        best_count = 1;
        agreeing = &peers;
        settled = size;
      } else if (peers.size() == best) {
        ++best_count;
      }
    }
    if (best_count > 1) {
      if (total == 2) {
        return fail(
            "File size ambiguity for '{}': two peers report different sizes, cannot determine majority",
            path);
      }
      return fail("File size ambiguity for '{}': no clear majority among {} peers", path, total);
    }
    for (const auto& peer : *agreeing)
      ++agreement[peer];
    if (auto description = agreed_description(peer_db, game_id, agreeing->front(), path, settled)) {
      out.validated_files.push_back(std::move(*description));
      out.file_peers.emplace(path, *agreeing);
    }
  }
  std::vector<std::pair<proto::SocketAddr, std::size_t>> ranked(agreement.begin(), agreement.end());
  // `agreement` is ordered by address, so a stable sort by count keeps address order among equals.
  std::ranges::stable_sort(ranked, std::greater<>{}, &std::pair<proto::SocketAddr, std::size_t>::second);
  for (const auto& [addr, count] : ranked)
    out.trusted_peers.push_back(addr);
  return out;
}

}  // namespace vessiq::peer
