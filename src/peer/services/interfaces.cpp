/*
 * Chooses the one address to announce over mDNS and converts between the platform's and the
 * protocol's address types. Each usable IPv4 address gets a rank from its range and its interface
 * name, and the lowest rank wins. A loopback address is kept aside and used, with a warning, when
 * nothing else qualifies.
 */
#include "peer/services/interfaces.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "log/log.hpp"
#include "util/ascii.hpp"

namespace vessiq::peer::services {

namespace {

constexpr std::string_view kTarget = "vessiq_peer::network";

// Masking the second byte covers 172.16 to 172.31: 20 & 0xF0 is 16, while 32 & 0xF0 is 32.
bool is_private_v4(const platform::IpAddress& ip) {
  const auto& b = ip.bytes;
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
}

}  // namespace

// The name is lowered but the markers are not, so a marker must be lower case to match.
bool is_virtual_interface(std::string_view name) {
  const std::string lower = ascii::lowered(name);
  return std::ranges::any_of(kVirtualInterfaceMarkers, [&](std::string_view marker) {
    return lower.find(marker) != std::string::npos;
  });
}

// Private on a physical interface ranks 0, public on a virtual one 4; private on virtual and
// public on physical tie at 2.
int candidate_rank(const platform::IpAddress& address, std::string_view interface_name) {
  return (is_private_v4(address) ? 0 : 2) + (is_virtual_interface(interface_name) ? 2 : 0);
}

Result<platform::IpAddress> select_advertise_ip(const std::vector<platform::InterfaceAddress>& interfaces) {
  std::optional<std::pair<platform::IpAddress, int>> best;
  std::optional<platform::IpAddress> fallback;
  for (const auto& entry : interfaces) {
    const auto& ip = entry.address;
    // Tested before the IPv4 check so that ::1 can become the fallback.
    if (ip.is_loopback()) {
      if (!fallback)
        fallback = ip;
      continue;
    }
    if (!ip.is_v4())
      continue;  // IPv6 is never announced, except ::1 as a fallback
    if (ip.bytes[0] == 0 && ip.bytes[1] == 0 && ip.bytes[2] == 0 && ip.bytes[3] == 0)
      continue;
    if (ip.bytes[0] == 169 && ip.bytes[1] == 254)
      continue;  // link-local
    const int rank = candidate_rank(ip, entry.name);
    // The strict comparison lets the earlier list entry win a tie.
    if (!best || rank < best->second)
      best = {ip, rank};
  }
  if (best)
    return best->first;
  if (fallback) {
    log::warn(kTarget, "No non-loopback interface suitable for mDNS advertisement; falling back to {}",
              fallback->to_string());
    return *fallback;
  }
  return fail("No usable network interface found for mDNS advertisement");
}

Result<platform::IpAddress> select_advertise_ip() {
  VESSIQ_TRY_ASSIGN(auto interfaces, platform::list_interface_addresses());
  return select_advertise_ip(interfaces);
}

proto::SocketAddr to_socket_addr(const platform::IpAddress& ip, std::uint16_t port) {
  proto::SocketAddr addr;
  addr.family = ip.is_v4() ? proto::SocketAddr::Family::V4 : proto::SocketAddr::Family::V6;
  addr.ip = ip.bytes;
  addr.port = port;
  return addr;
}

platform::IpAddress ip_of(const proto::SocketAddr& addr) {
  platform::IpAddress ip;
  ip.family = addr.family == proto::SocketAddr::Family::V4 ? platform::IpAddress::Family::V4
                                                           : platform::IpAddress::Family::V6;
  ip.bytes = addr.ip;
  ip.scope_id = addr.scope_id;
  return ip;
}

}  // namespace vessiq::peer::services
