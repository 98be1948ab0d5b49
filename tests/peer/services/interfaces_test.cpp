/*
 * Checks how an address for mDNS advertisement is picked from pairs of interface name and address.
 * A candidate is ranked by whether its address is private and whether its name looks virtual; the
 * lowest rank wins, and on a tie the earlier one in the list. With no ranked candidate left the
 * choice falls back to a loopback address, and without one it is an error. These cases use made-up
 * lists, while the last test asks the machine it runs on.
 */
#include "peer/services/interfaces.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "log/capture.hpp"

namespace vessiq::peer::services {
namespace {

using platform::InterfaceAddress;
using platform::IpAddress;

// `ip` must be a valid literal, because the parse result is dereferenced without a check.
InterfaceAddress entry(std::string name, const char* ip) {
  return {std::move(name), *IpAddress::parse(ip)};
}

TEST(InterfaceRankingTest, Table) {
  struct Case {
    std::string what;
    std::vector<InterfaceAddress> interfaces;
    std::string expected;  // the address, or the error text
  };
  const std::vector<Case> cases = {
      {"a tunnel ranks below the network card",
       {entry("Ethernet", "192.168.1.10"), entry("WireGuard Tunnel", "10.8.0.2")},
       "192.168.1.10"},
      {"a tunnel ranks below the network card, in either order",
       {entry("WireGuard Tunnel", "10.8.0.2"), entry("Ethernet", "192.168.1.10")},
       "192.168.1.10"},
      {"equal ranks: the earlier public address wins",
       {entry("Ethernet", "203.0.113.5"), entry("vEthernet (WSL)", "10.0.0.5")},
       "203.0.113.5"},
      {"equal ranks: the earlier virtual private address wins",
       {entry("vEthernet (WSL)", "10.0.0.5"), entry("Ethernet", "203.0.113.5")},
       "10.0.0.5"},
      {"private beats public", {entry("eth0", "203.0.113.5"), entry("eth1", "172.16.4.4")}, "172.16.4.4"},
      {"172.32/12 is not private", {entry("eth0", "172.32.0.1"), entry("wg0", "10.1.1.1")}, "172.32.0.1"},
      {"link-local and 0.0.0.0 are never announced, not even as fallback",
       {entry("eth0", "169.254.3.4"), entry("eth1", "0.0.0.0"), entry("lo", "127.0.0.1")},
       "127.0.0.1"},
      {"loopback only", {entry("lo", "127.0.0.1")}, "127.0.0.1"},
      {"IPv6 only: the first loopback address",
       {entry("eth0", "fe80::1"), entry("lo", "::1"), entry("eth0", "2001:db8::5"), entry("lo", "127.0.0.1")},
       "::1"},
      {"IPv6 only without loopback",
       {entry("eth0", "fe80::1"), entry("eth0", "2001:db8::5")},
       "No usable network interface found for mDNS advertisement"},
      {"nothing at all", {}, "No usable network interface found for mDNS advertisement"},
      {"the bridge of a namespace rig is virtual, lan0 is not",
       {entry("br-lan", "10.77.0.254"), entry("lan0", "10.77.0.1")},
       "10.77.0.1"},
      {"veth names are virtual", {entry("veth12ab", "10.77.0.9"), entry("eth0", "203.0.113.1")}, "10.77.0.9"},
  };
  for (const auto& c : cases) {
    auto ip = select_advertise_ip(c.interfaces);
    // Success and failure are both turned into text, so one column can hold either outcome.
    EXPECT_EQ(ip ? ip->to_string() : ip.error().chain(), c.expected) << c.what;
  }
}

TEST(InterfaceRankingTest, FallbackLogsTheWarning) {
  log::ScopedCapture capture;
  ASSERT_TRUE(select_advertise_ip({entry("lo", "127.0.0.1")}));
  EXPECT_TRUE(capture->contains(
      log::Level::Warn, "vessiq_peer::network",
      "No non-loopback interface suitable for mDNS advertisement; falling back to 127.0.0.1"));
}

TEST(InterfaceRankingTest, VirtualMarkers) {
  // Pins the number of markers, so adding or dropping one means updating the names below.
  // Mixed-case names such as VMnet8 must match too.
  EXPECT_EQ(kVirtualInterfaceMarkers.size(), 16u);
  for (const auto* name : {"awdl0", "br-1234", "Bridge", "docker0", "Hamachi", "llw0", "TAP-Windows",
                           "tailscale0", "WireGuard Tunnel", "utun3", "VirtualBox Host-Only (vbox)", "veth0",
                           "virbr0", "VMnet8", "wg0", "ztabcdef"})
    EXPECT_TRUE(is_virtual_interface(name)) << name;
  for (const auto* name : {"", "eth0", "lan0", "Ethernet", "Wi-Fi", "enp3s0", "lo"})
    EXPECT_FALSE(is_virtual_interface(name)) << name;
}

TEST(InterfaceRankingTest, Ranks) {
  EXPECT_EQ(candidate_rank(IpAddress::v4(192, 168, 0, 1), "eth0"), 0);
  EXPECT_EQ(candidate_rank(IpAddress::v4(192, 168, 0, 1), "docker0"), 2);
  EXPECT_EQ(candidate_rank(IpAddress::v4(8, 8, 8, 8), "eth0"), 2);
  EXPECT_EQ(candidate_rank(IpAddress::v4(8, 8, 8, 8), "tun0"), 4);
}

TEST(InterfaceListerTest, ListsLoopback) {
  auto list = platform::list_interface_addresses();
  ASSERT_TRUE(list) << list.error().chain();
  EXPECT_TRUE(
      std::ranges::any_of(*list, [](const auto& e) { return e.address == IpAddress::v4(127, 0, 0, 1); }));
  auto host = platform::host_name();
  ASSERT_TRUE(host);
  EXPECT_FALSE(host->empty());
}

}  // namespace
}  // namespace vessiq::peer::services
