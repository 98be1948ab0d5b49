/*
 * Parses and prints socket addresses. Parsing moves a cursor over the text: small readers for
 * digits and numbers are combined into readers for IPv4, IPv6 and the port, and an address counts
 * only if the text is used up at the end. Printing works from the stored bytes, which hold the
 * address with the high byte first, and shortens IPv6 by its longest run of zeros.
 */
#include "proto/socket_addr.hpp"

#include <charconv>

namespace vessiq::proto {
namespace {

// A cursor over the text; every reader restores the position when it fails.
struct Parser {
  std::string_view s;
  std::size_t i = 0;

  bool at_end() const { return i == s.size(); }
  bool eat(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  // Looks at the current character without moving the cursor. The radix decides at the end, so 'a'
  // is 10 in base 16 but no digit in base 10.
  int digit(int radix) const {
    if (i >= s.size())
      return -1;
    const char c = s[i];
    int d = -1;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    }
    return d < radix ? d : -1;
  }
  // Up to `max_digits` digits (0 for no limit) of a number no larger than `max`.
  std::optional<std::uint64_t> number(int radix, int max_digits, bool allow_zero_prefix, std::uint64_t max) {
    const std::size_t start = i;
    std::uint64_t value = 0;
    int count = 0;
    for (int d; (max_digits == 0 || count < max_digits) && (d = digit(radix)) >= 0; ++count) {
      value = value * radix + static_cast<std::uint64_t>(d);
      // Checked after each digit, so value stays small enough for the next multiplication however
      // long the text is. With max 255, "256" goes 2, 25, 256 and fails.
      if (value > max) {
        i = start;
        return std::nullopt;
      }
      ++i;
    }
    // "0" alone passes, "01" fails unless leading zeros are allowed. An empty number fails in both
    // cases.
    if (count == 0 || (!allow_zero_prefix && count > 1 && s[start] == '0')) {
      i = start;
      return std::nullopt;
    }
    return value;
  }
  std::optional<std::array<std::uint8_t, 4>> ipv4() {
    const std::size_t start = i;
    std::array<std::uint8_t, 4> out{};
    for (int k = 0; k < 4; ++k) {
      if (k > 0 && !eat('.')) {
        i = start;
        return std::nullopt;
      }
      const auto part = number(10, 3, false, 255);
      if (!part) {
        i = start;
        return std::nullopt;
      }
      out[k] = static_cast<std::uint8_t>(*part);
    }
    return out;
  }
  // Reads up to `limit` groups separated by ':'; a trailing embedded IPv4 address counts as two.
  std::size_t groups(std::uint16_t* out, std::size_t limit, bool& ended_with_ipv4) {
    ended_with_ipv4 = false;
    for (std::size_t k = 0; k < limit; ++k) {
      const std::size_t start = i;
      if (k + 1 < limit) {
        if (k == 0 || eat(':')) {
          if (const auto v4 = ipv4()) {
            out[k] = static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]);
            out[k + 1] = static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]);
            ended_with_ipv4 = true;
            return k + 2;
          }
        }
        i = start;
      }
      if (k > 0 && !eat(':')) {
        i = start;
        return k;
      }
      const auto group = number(16, 4, true, 0xFFFF);
      if (!group) {
        // Also gives back the ':' eaten just before. In "fe80::1" the head stops after fe80 with
        // both colons still ahead, which ipv6 needs to find "::".
        i = start;
        return k;
      }
      out[k] = static_cast<std::uint16_t>(*group);
    }
    return limit;
  }
  std::optional<std::array<std::uint8_t, 16>> ipv6() {
    const std::size_t start = i;
    std::uint16_t head[8] = {};
    bool head_ipv4 = false;
    const std::size_t head_size = groups(head, 8, head_ipv4);
    // Fewer than eight groups require a "::". It cannot follow an IPv4 part, which has to come
    // last.
    if (head_size < 8) {
      if (head_ipv4 || !eat(':') || !eat(':')) {
        i = start;
        return std::nullopt;
      }
      std::uint16_t tail[7] = {};
      bool tail_ipv4 = false;
      // One slot is kept back, so "::" stands for at least one zero group.
      const std::size_t tail_size = groups(tail, 8 - (head_size + 1), tail_ipv4);
      for (std::size_t k = 0; k < tail_size; ++k)
        head[8 - tail_size + k] = tail[k];
    }
    std::array<std::uint8_t, 16> out{};
    for (int k = 0; k < 8; ++k) {
      out[2 * k] = static_cast<std::uint8_t>(head[k] >> 8);
      out[2 * k + 1] = static_cast<std::uint8_t>(head[k] & 0xFF);
    }
    return out;
  }
  std::optional<std::uint16_t> port() {
    if (!eat(':'))
      return std::nullopt;
    // No limit on digits and leading zeros allowed, so ":00080" gives 80; 65536 and above fail.
    const auto p = number(10, 0, true, 0xFFFF);
    if (!p)
      return std::nullopt;
    return static_cast<std::uint16_t>(*p);
  }
};

void append_hex(std::string& out, unsigned value) {
  char buf[8];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, 16);
  (void)ec;
  out.append(buf, end);
}

// Reads four bytes from b, so the caller has to point at that many.
void append_ipv4(std::string& out, const std::uint8_t* b) {
  for (int k = 0; k < 4; ++k) {
    if (k > 0)
      out += '.';
    out += std::to_string(b[k]);
  }
}

void append_ipv6(std::string& out, const std::array<std::uint8_t, 16>& b) {
  std::uint16_t seg[8];
  for (int k = 0; k < 8; ++k)
    seg[k] = static_cast<std::uint16_t>(b[2 * k] << 8 | b[2 * k + 1]);
  // IPv4-mapped addresses print their IPv4 part in dotted form.
  if (seg[0] == 0 && seg[1] == 0 && seg[2] == 0 && seg[3] == 0 && seg[4] == 0 && seg[5] == 0xFFFF) {
    out += "::ffff:";
    append_ipv4(out, b.data() + 12);
    return;
  }
  // The first longest run of at least two zero groups becomes "::".
  int best_start = -1, best_len = 0;
  for (int k = 0; k < 8;) {
    if (seg[k] != 0) {
      ++k;
      continue;
    }
    int len = 0;
    while (k + len < 8 && seg[k + len] == 0)
      ++len;
    // The strict comparison keeps the first of equally long runs: 1:0:0:2:0:0:3:4 prints as
    // 1::2:0:0:3:4. A single zero group is printed as 0.
    if (len > best_len && len > 1)
      best_start = k, best_len = len;
    k += len;
  }
  for (int k = 0; k < 8; ++k) {
    if (k == best_start) {
      out += "::";
      k += best_len - 1;
      continue;
    }
    // No ':' right after the run, since "::" already separates. Without a run, best_start +
    // best_len is -1 and matches no group.
    if (k > 0 && k != best_start + best_len)
      out += ':';
    append_hex(out, seg[k]);
  }
}

}  // namespace

// The other twelve bytes stay zero, which matters because comparison covers the whole array.
SocketAddr SocketAddr::v4(std::array<std::uint8_t, 4> address, std::uint16_t port) {
  SocketAddr a;
  a.family = Family::V4;
  for (int k = 0; k < 4; ++k)
    a.ip[k] = address[k];
  a.port = port;
  return a;
}

SocketAddr SocketAddr::v6(std::array<std::uint8_t, 16> address, std::uint16_t port, std::uint32_t scope_id) {
  SocketAddr a;
  a.family = Family::V6;
  a.ip = address;
  a.port = port;
  a.scope_id = scope_id;
  return a;
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  {
    // The IPv4 attempt has its own cursor, so the bracketed form below starts again at the first
    // character.
    Parser p{text};
    const auto ip = p.ipv4();
    const auto port = ip ? p.port() : std::nullopt;
    if (ip && port && p.at_end())
      return v4(*ip, *port);
  }
  Parser p{text};
  if (!p.eat('['))
    return std::nullopt;
  const auto ip = p.ipv6();
  if (!ip)
    return std::nullopt;
  std::uint32_t scope = 0;
  // The scope is a decimal number of up to 32 bits, so an interface name such as "%eth0" is
  // refused. "%0" gives the same address as no scope at all.
  if (p.eat('%')) {
    const auto s = p.number(10, 0, true, 0xFFFFFFFF);
    if (!s)
      return std::nullopt;
    scope = static_cast<std::uint32_t>(*s);
  }
  if (!p.eat(']'))
    return std::nullopt;
  const auto port = p.port();
  if (!port || !p.at_end())
    return std::nullopt;
  return v6(*ip, *port, scope);
}

std::string SocketAddr::to_string() const {
  std::string out;
  if (family == Family::V4) {
    append_ipv4(out, ip.data());
  } else {
    // The brackets keep the colons of the address apart from the one before the port.
    out += '[';
    append_ipv6(out, ip);
    if (scope_id != 0) {
      out += '%';
      out += std::to_string(scope_id);
    }
    out += ']';
  }
  out += ':';
  out += std::to_string(port);
  return out;
}

}  // namespace vessiq::proto
