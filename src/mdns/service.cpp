/*
 * Builds DNS-SD names and records, checks their parts, and turns received TXT entries into text.
 * ServiceInfo::create runs only the TXT property check; the service type and host name checks are
 * separate calls. Checks stop at the first broken rule and return its message.
 */
#include "mdns/service.hpp"

#include <algorithm>

#include "util/utf8.hpp"

namespace vessiq::mdns {

namespace {

constexpr std::size_t kMaxTxtStringLen = 255;
constexpr std::size_t kMaxHostNameLen = 255;
constexpr std::string_view kLocalSuffix = ".local.";

// The size test comes first because the unsigned subtraction would wrap for a text shorter than
// the suffix.
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

Result<ServiceInfo> ServiceInfo::create(std::string service_type, std::string instance_name,
                                        std::string host_name, std::vector<platform::IpAddress> addresses,
                                        std::uint16_t port, TxtProperties properties) {
  for (const auto& [key, value] : properties)
    VESSIQ_TRY(check_txt_property(key, value));
  ServiceInfo info;
  info.service_type = std::move(service_type);
  info.instance_name = std::move(instance_name);
  info.host_name = std::move(host_name);
  info.addresses = std::move(addresses);
  info.port = port;
  info.properties = std::move(properties);
  return info;
}

// Computed from the current fields on each call, so changing the instance name or type after
// registering would make MdnsRegistration::release() unregister a different name.
std::string ServiceInfo::fullname() const {
  return full_service_name(instance_name, service_type);
}

std::string escape_instance_name(std::string_view instance) {
  std::string out;
  out.reserve(instance.size() + 4);
  // Escaping keeps a dot in the name from reading as a label separator: "Lab.1" becomes "Lab\.1".
  // Backslashes are doubled so that they stay distinct from the added ones.
  for (const char c : instance) {
    if (c == '.' || c == '\\')
      out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string full_service_name(std::string_view instance, std::string_view service_type) {
  return escape_instance_name(instance) + "." + std::string(service_type);
}

std::string host_name_for(const platform::IpAddress& address) {
  return address.to_string() + std::string(kLocalSuffix);
}

Result<void> check_txt_property(std::string_view key, std::string_view value) {
  // Where char is signed, bytes from 0x80 up are negative and would pass this comparison without
  // the cast.
  if (std::ranges::any_of(key, [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    return fail("TXT property key {} is not ASCII", key);
  if (key.find('=') != std::string_view::npos)
    return fail("TXT property key {} contains '='", key);
  // The 1 is the "=", counted even when the value is empty: key "id" with value "42" takes 5
  // bytes.
  const std::size_t len = key.size() + 1 + value.size();
  if (len > kMaxTxtStringLen)
    return fail("TXT property '{}' has length {} bytes, exceeding the 255-byte limit", key, len);
  return {};
}

Result<void> check_service_type_ending(std::string_view service_type) {
  if (!ends_with(service_type, "._tcp.local.") && !ends_with(service_type, "._udp.local."))
    return fail("mDNS service {} must end with '._tcp.local.' or '._udp.local.'", service_type);
  return {};
}

Result<void> check_service_type(std::string_view service_type) {
  // Guarantees a 12-byte ending, which either protocol shares, so the subtraction below cannot
  // wrap. "_vessiq._udp.local." has 19 bytes and leaves the 7 of "_vessiq".
  VESSIQ_TRY(check_service_type_ending(service_type));
  // "_name._udp.local.": the service name is everything before the protocol label.
  const std::string_view name =
      service_type.substr(0, service_type.size() - std::string_view("._udp.local.").size());
  // The empty test must precede front(), as "._udp.local." alone passes the ending check and
  // leaves no name.
  if (name.empty() || name.front() != '_')
    return fail("Service name must start with '_': {}", service_type);
  const std::string_view label = name.substr(1);
  // The length excludes the underscore, so "_vessiq" counts as 6. Rejecting an empty label here
  // also makes front() and back() below valid.
  if (label.empty() || label.size() > 15)
    return fail("Service name length must be between 1 and 15 characters: {}", service_type);
  // Dots fail here too, so a type with further labels before the protocol, such as
  // "_a._b._udp.local.", is rejected.
  if (!std::ranges::all_of(label, [](char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '-'; }))
    return fail("Service name must contain only ASCII letters, digits and hyphens: {}", service_type);
  if (!std::ranges::any_of(label, is_ascii_letter))
    return fail("Service name must contain at least one letter: {}", service_type);
  if (label.front() == '-' || label.back() == '-')
    return fail("Service name must not begin or end with a hyphen: {}", service_type);
  if (label.find("--") != std::string_view::npos)
    return fail("Service name must not contain consecutive hyphens: {}", service_type);
  return {};
}

Result<void> check_host_name(std::string_view host_name) {
  if (!ends_with(host_name, kLocalSuffix))
    return fail("Hostname must end with '.local.': {}", host_name);
  if (host_name.size() == kLocalSuffix.size())
    return fail("Hostname must not be empty before '.local.': {}", host_name);
  // The size includes the 7 bytes of ".local.", leaving at most 248 before it.
  if (host_name.size() > kMaxHostNameLen)
    return fail("Hostname {} is longer than 255 bytes", host_name);
  return {};
}

std::map<std::string, std::string> txt_to_utf8_map(const TxtRecord& record) {
  std::map<std::string, std::string> out;
  for (const auto& entry : record) {
    if (!entry.value) {
      // A bare key and a key with an empty value look the same in the result.
      out[entry.key] = "";
    } else if (utf8::is_valid(*entry.value)) {
      // Only a valid value replaces an earlier one; a repeated key whose later value is not UTF-8
      // keeps what it had.
      out[entry.key] = *entry.value;
    }
  }
  return out;
}

}  // namespace vessiq::mdns
