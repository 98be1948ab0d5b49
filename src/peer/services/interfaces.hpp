#pragma once
#include "peer/internal.hpp"

// The choice of the address to announce by mDNS (log target `vessiq_peer::network`).

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/net.hpp"
#include "proto/socket_addr.hpp"
#include "util/error.hpp"

namespace vessiq::peer::services {

/// Name fragments of virtual interfaces, tested in this order against the lower-cased name.
inline constexpr std::array<std::string_view, 16> kVirtualInterfaceMarkers = {
    "awdl", "br-",  "bridge", "docker", "ham",   "llw",   "tap", "tailscale",
    "tun",  "utun", "vbox",   "veth",   "virbr", "vmnet", "wg",  "zt"};

/// Whether the lower-cased name contains a marker anywhere; an empty name is not virtual.
bool is_virtual_interface(std::string_view name);
/// Rank of a candidate IPv4 address (smaller is better): private 0, other 2; +2 on a virtual interface.
int candidate_rank(const platform::IpAddress& address, std::string_view interface_name);

/// The address to announce, chosen from `interfaces` in their order: the best-ranked IPv4 candidate (the
/// earlier on equal rank), else the first loopback address with a WARN record, else an error.
Result<platform::IpAddress> select_advertise_ip(const std::vector<platform::InterfaceAddress>& interfaces);
/// The same over the machine's interfaces; a failure to list them is returned unchanged.
Result<platform::IpAddress> select_advertise_ip();

/// `ip`:`port`; an IPv6 address gets flow information 0 and scope id 0.
proto::SocketAddr to_socket_addr(const platform::IpAddress& ip, std::uint16_t port);
platform::IpAddress ip_of(const proto::SocketAddr& addr);

}  // namespace vessiq::peer::services
