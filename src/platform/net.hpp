#pragma once

// The machine's network interfaces and host name, behind one small interface. One backend per platform
// (net_posix.cpp here: getifaddrs and gethostname).

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace vessiq::platform {

/// An IPv4 or IPv6 address. An IPv4 address uses the first four bytes; the rest stay zero.
struct IpAddress {
  enum class Family : std::uint8_t { V4, V6 };

  Family family = Family::V4;
  std::array<std::uint8_t, 16> bytes{};
  std::uint32_t scope_id = 0;  // IPv6 only; not part of the text form

  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  static IpAddress v6(const std::array<std::uint8_t, 16>& bytes, std::uint32_t scope_id = 0);
  /// Parses dotted IPv4 or IPv6 text (no brackets, no scope); none for anything else.
  static std::optional<IpAddress> parse(std::string_view text);

  bool is_v4() const { return family == Family::V4; }
  /// 127.0.0.0/8 or ::1.
  bool is_loopback() const;
  /// Dotted decimal, or the RFC 5952 form of an IPv6 address ("fe80::1").
  std::string to_string() const;

  auto operator<=>(const IpAddress&) const = default;
};

/// One address of one interface, as the operating system reports it.
struct InterfaceAddress {
  std::string name;
  IpAddress address;

  bool operator==(const InterfaceAddress&) const = default;
};

/// Every IPv4 and IPv6 address of every interface, one entry per address, in the operating system's order.
Result<std::vector<InterfaceAddress>> list_interface_addresses();

/// The machine's host name (gethostname; GetComputerNameExW with the physical DNS host name on Windows),
/// as UTF-8 with invalid sequences replaced by U+FFFD.
Result<std::string> host_name();

}  // namespace vessiq::platform
