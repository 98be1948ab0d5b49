#pragma once

// What one DNS-SD service instance publishes, the checks we make before the mDNS library sees a
// record, and the TXT forms: the record as the wire carries it and the UTF-8 map that callers read.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net.hpp"
#include "util/error.hpp"

namespace vessiq::mdns {

/// The one service type that every peer registers and browses.
inline constexpr std::string_view kServiceType = "_vessiq._udp.local.";

/// TXT properties handed to a registration: key → value, published in the map's order.
using TxtProperties = std::map<std::string, std::string>;

/// One character-string of a received TXT record: a bare key has no value; a value is raw bytes.
struct TxtEntry {
  std::string key;
  std::optional<std::string> value;

  bool operator==(const TxtEntry&) const = default;
};
using TxtRecord = std::vector<TxtEntry>;

/// A service record as it is registered: type, instance, host, addresses, port and TXT properties.
struct ServiceInfo {
  std::string service_type;
  std::string instance_name;
  std::string host_name;
  std::vector<platform::IpAddress> addresses;
  std::uint16_t port = 0;
  TxtProperties properties;

  /// Builds the record; checks the properties in the map's order (`check_txt_property`) and fails with the
  /// first failing check.
  static Result<ServiceInfo> create(std::string service_type, std::string instance_name,
                                    std::string host_name, std::vector<platform::IpAddress> addresses,
                                    std::uint16_t port, TxtProperties properties);

  /// The escaped instance name, a dot and the service type.
  std::string fullname() const;
};

/// A backslash before every dot and every backslash of an instance name (one DNS label).
std::string escape_instance_name(std::string_view instance);
/// `escape_instance_name(instance)` + "." + `service_type`.
std::string full_service_name(std::string_view instance, std::string_view service_type);
/// The host name published for an address: its text form followed by ".local.".
std::string host_name_for(const platform::IpAddress& address);

/// The TXT rules: an ASCII key without "=", and key "=" value within 255 bytes.
Result<void> check_txt_property(std::string_view key, std::string_view value);
/// The service-type rules of RFC 6763 section 7 with the ending "._tcp.local." or "._udp.local.".
Result<void> check_service_type(std::string_view service_type);
/// Only the ending "._tcp.local." or "._udp.local.", with the browse error text.
Result<void> check_service_type_ending(std::string_view service_type);
/// A host name ends in ".local.", is not empty before it and takes at most 255 bytes.
Result<void> check_host_name(std::string_view host_name);

/// The record as text properties: a bare key gives empty text, a value that is not UTF-8 is left
/// out, a key that occurs again replaces the earlier value.
std::map<std::string, std::string> txt_to_utf8_map(const TxtRecord& record);

}  // namespace vessiq::mdns
