/*
 * Checks how `SocketAddr` reads and prints its text form, and how addresses sort. Each accepted
 * text is parsed and printed again, and must come out in its one canonical spelling.
 */
#include "proto/socket_addr.hpp"

#include <gtest/gtest.h>

namespace vessiq::proto {
namespace {

TEST(SocketAddr, TextForms) {
  struct Case {
    std::string_view text;
    std::string_view canonical;  // empty: refused
  };
  const Case cases[] = {
      {"192.168.1.5:4433", "192.168.1.5:4433"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"255.255.255.255:65535", "255.255.255.255:65535"},
      {"[::1]:80", "[::1]:80"},
      {"[::]:1", "[::]:1"},
      {"[fe80::1%3]:4433", "[fe80::1%3]:4433"},
      {"[fe80::1%0]:4433", "[fe80::1]:4433"},
      {"[FE80:0:0:0:0:0:0:1]:1", "[fe80::1]:1"},
      {"[2001:db8:0:0:1:0:0:1]:1", "[2001:db8::1:0:0:1]:1"},
      {"[1:0:1:0:1:0:1:0]:1", "[1:0:1:0:1:0:1:0]:1"},
      {"[::ffff:1.2.3.4]:9", "[::ffff:1.2.3.4]:9"},
      {"[64:ff9b::1.2.3.4]:9", "[64:ff9b::102:304]:9"},
      {"192.168.1.5", ""},
      {"192.168.1.5:65536", ""},
      {"192.168.01.5:1", ""},
      {"1.2.3:1", ""},
      {"::1:80", ""},
      {"[::1]", ""},
      {"[::1%x]:1", ""},
      {"[1::2::3]:1", ""},
      {"[12345::]:1", ""},
      {" 1.2.3.4:1", ""},
      {"1.2.3.4:+1", ""},
  };
  for (const auto& c : cases) {
    const auto addr = SocketAddr::parse(c.text);
    EXPECT_EQ(addr ? addr->to_string() : "", c.canonical) << c.text;
  }
  EXPECT_EQ(SocketAddr::parse("[fe80::1%3]:4433")->scope_id, 3u);
}

TEST(SocketAddr, OrderIsV4BeforeV6ThenAddressThenPort) {
  // The ports run against the addresses here, 9 before 1, so comparing ports first would fail.
  const auto a = *SocketAddr::parse("10.0.0.1:9");
  const auto b = *SocketAddr::parse("10.0.0.2:1");
  const auto c = *SocketAddr::parse("10.0.0.2:2");
  const auto d = *SocketAddr::parse("[::1]:1");
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(c, d);
  EXPECT_EQ(a, *SocketAddr::parse("10.0.0.1:9"));
}

}  // namespace
}  // namespace vessiq::proto
