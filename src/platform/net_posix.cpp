/*
 * Builds, parses and prints IPv4 and IPv6 addresses, and reads the machine's interface addresses
 * and host name from the system. One 16-byte array serves both families: an IPv4 address sits in
 * its first four bytes in network order, and `family` tells how to read it. The two system queries
 * turn a failed call into an error made from errno with a short context.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <limits.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/net.hpp"
#include "util/utf8.hpp"

namespace vessiq::platform {

// Sets no family, so it relies on a default-constructed address being IPv4.
IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddress ip;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& bytes, std::uint32_t scope_id) {
  IpAddress ip;
  ip.family = Family::V6;
  ip.bytes = bytes;
  ip.scope_id = scope_id;
  return ip;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  IpAddress ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1)
    return ip;
  ip.family = Family::V6;
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1)
    return ip;
  return std::nullopt;
}

bool IpAddress::is_loopback() const {
  if (is_v4())
    return bytes[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return bytes == kLoopback;
}

std::string IpAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(is_v4() ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

Result<std::vector<InterfaceAddress>> list_interface_addresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0)
    return fail(Error::from_errno(errno).context("failed to list network interfaces"));
  // Frees the list on every way out; names and addresses are copied from it before that.
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, &freeifaddrs);
  std::vector<InterfaceAddress> out;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr)
      continue;
    InterfaceAddress entry;
    entry.name = it->ifa_name != nullptr ? it->ifa_name : "";
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      // sin_addr is already in network order, so a plain copy gives the layout that `v4` builds.
      std::memcpy(entry.address.bytes.data(), &sin->sin_addr, 4);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      entry.address.family = IpAddress::Family::V6;
      std::memcpy(entry.address.bytes.data(), &sin6->sin6_addr, 16);
      entry.address.scope_id = sin6->sin6_scope_id;
    } else {
      continue;  // link-layer entries (AF_PACKET) carry no IP address
    }
    out.push_back(std::move(entry));
  }
  return out;
}

Result<std::string> host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf) != 0)
    return fail(Error::from_errno(errno).context("failed to read the host name"));
  // A name cut to fit may come back without its terminator.
  buf[HOST_NAME_MAX] = '\0';
  return utf8::to_utf8_lossy(buf);
}

}  // namespace vessiq::platform
