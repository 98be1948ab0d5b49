#pragma once

// A socket address (IPv4 or IPv6 address and port) with the standard text form peers exchange:
// "192.168.1.5:4433", "[fe80::1%3]:4433" (scope id only when not zero), "[::1]:80".

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vessiq::proto {

struct SocketAddr {
  enum class Family : std::uint8_t { V4, V6 };

  Family family = Family::V4;
  std::array<std::uint8_t, 16> ip{};  // an IPv4 address uses the first four bytes; the rest stay zero
  std::uint16_t port = 0;
  std::uint32_t flowinfo = 0;  // IPv6 only; not part of the text form
  std::uint32_t scope_id = 0;  // IPv6 only

  static SocketAddr v4(std::array<std::uint8_t, 4> address, std::uint16_t port);
  static SocketAddr v6(std::array<std::uint8_t, 16> address, std::uint16_t port, std::uint32_t scope_id = 0);

  /// Parses the text form; none for anything else (no port, leading zeros in IPv4 parts, bad brackets, …).
  static std::optional<SocketAddr> parse(std::string_view text);
  /// The standard text form; IPv6 in its shortest form (RFC 5952) inside brackets.
  std::string to_string() const;

  /// IPv4 before IPv6; then address bytes, port, flow info and scope id.
  auto operator<=>(const SocketAddr&) const = default;
};

}  // namespace vessiq::proto
