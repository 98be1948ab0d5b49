/*
 * Pins down the rules for what an mDNS announcement may hold: TXT properties, service types, host
 * names and escaped instance names, and how a TXT record becomes a map. The check functions return
 * Result<void>, which error_of turns into text, so a table can list success and failure in one
 * column. The exact wording of a refusal is therefore part of what is tested: whoever changes a
 * message must change its row here.
 */
#include "mdns/service.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vessiq::mdns {
namespace {

// Success becomes "ok" and a failure its whole error chain, so a context added around an error
// also shows up as a difference.
std::string error_of(const Result<void>& r) {
  return r ? std::string("ok") : r.error().chain();
}

TEST(TxtPropertyTest, RulesAndTexts) {
  struct Case {
    std::string key;
    std::string value;
    std::string expected;
  };
  // The limit covers key, '=' and value together: "hostname" is 8 bytes, so 8 + 1 + 246 = 255 is
  // accepted and one more byte makes the refused 256.
  const std::vector<Case> cases = {
      {"peer_id", "0123456789abcdef0123456789abcdef", "ok"},
      {"k\xC3\xA9y", "v", "TXT property key k\xC3\xA9y is not ASCII"},
      {"a=b", "v", "TXT property key a=b contains '='"},
      {"hostname", std::string(246, 'h'), "ok"},
      {"hostname", std::string(247, 'h'),
       "TXT property 'hostname' has length 256 bytes, exceeding the 255-byte limit"},
      {"\x01ctl", "", "ok"},  // control characters are not refused
      // the value is counted in UTF-8 bytes: 4 + 1 + 2 * 126 = 257
      {"name",
       [] {
         std::string s;
         // Counted in characters this entry would be 4 + 1 + 126 = 131 and pass; only a count of
         // bytes refuses it.
         for (int i = 0; i < 126; ++i)
           s += "\xC3\xA9";
         return s;
       }(),
       "TXT property 'name' has length 257 bytes, exceeding the 255-byte limit"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(check_txt_property(c.key, c.value)), c.expected) << c.key;
}

TEST(TxtPropertyTest, ServiceInfoChecksInMapOrderAndStopsAtTheFirstFailure) {
  // std::map order: "a=b" < "hostname" < "k\xC3\xA9"
  auto info = ServiceInfo::create(std::string(kServiceType), "pc", "10.0.0.1.local.", {}, 1,
                                  {{"a=b", "x"}, {"hostname", std::string(300, 'h')}, {"k\xC3\xA9", "v"}});
  ASSERT_FALSE(info);
  // The 300-byte hostname and the non-ASCII key break rules too, so this text shows which entry
  // was checked first.
  EXPECT_EQ(info.error().chain(), "TXT property key a=b contains '='");
}

TEST(ServiceNameTest, FullNameEscapesDotsAndBackslashes) {
  EXPECT_EQ(full_service_name("pc.lan-0123", kServiceType), "pc\\.lan-0123._vessiq._udp.local.");
  // In memory the instance holds one dot and one backslash, and each gains a backslash in front.
  // The dots of the service type stay bare because they separate labels.
  EXPECT_EQ(full_service_name("pc.lan\\x-0123", kServiceType), "pc\\.lan\\\\x-0123._vessiq._udp.local.");
  EXPECT_EQ(full_service_name("plain", kServiceType), "plain._vessiq._udp.local.");
}

TEST(ServiceNameTest, HostNameOfAnAddress) {
  EXPECT_EQ(host_name_for(platform::IpAddress::v4(192, 168, 1, 20)), "192.168.1.20.local.");
  EXPECT_EQ(host_name_for(*platform::IpAddress::parse("fe80::1")), "fe80::1.local.");
  // Two runs of zeros are equally long here; the first one is shortened to "::" and the second is
  // written out.
  EXPECT_EQ(host_name_for(*platform::IpAddress::parse("2001:db8:0:0:1:0:0:1")), "2001:db8::1:0:0:1.local.");
}

TEST(ServiceTypeTest, Rules) {
  struct Case {
    std::string type;
    std::string expected;
  };
  // The length leaves out the leading underscore: "_" alone counts as 0, and the 16 letters from a
  // to p are one too many.
  const std::vector<Case> cases = {
      {"_vessiq._udp.local.", "ok"},
      {"_http._tcp.local.", "ok"},
      {"_vessiq._udp.local",
       "mDNS service _vessiq._udp.local must end with '._tcp.local.' or '._udp.local.'"},
      {"_vessiq._sctp.local.",
       "mDNS service _vessiq._sctp.local. must end with '._tcp.local.' or '._udp.local.'"},
      {"vessiq._udp.local.", "Service name must start with '_': vessiq._udp.local."},
      {"_._udp.local.", "Service name length must be between 1 and 15 characters: _._udp.local."},
      {"_abcdefghijklmnop._udp.local.",
       "Service name length must be between 1 and 15 characters: _abcdefghijklmnop._udp.local."},
      {"_ves_siq._udp.local.",
       "Service name must contain only ASCII letters, digits and hyphens: _ves_siq._udp.local."},
      {"_123._udp.local.", "Service name must contain at least one letter: _123._udp.local."},
      {"_-abc._udp.local.", "Service name must not begin or end with a hyphen: _-abc._udp.local."},
      {"_a--b._udp.local.", "Service name must not contain consecutive hyphens: _a--b._udp.local."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(check_service_type(c.type)), c.expected) << c.type;
}

TEST(HostNameTest, Rules) {
  EXPECT_EQ(error_of(check_host_name("10.0.0.1.local.")), "ok");
  EXPECT_EQ(error_of(check_host_name("fe80::1.local.")), "ok");
  EXPECT_EQ(error_of(check_host_name("10.0.0.1.local")), "Hostname must end with '.local.': 10.0.0.1.local");
  EXPECT_EQ(error_of(check_host_name(".local.")), "Hostname must not be empty before '.local.': .local.");
  // Built with fmt: g++ 12 warns falsely (-Warray-bounds) on `"…" + long_name + "…"` in optimised builds.
  const std::string long_name = fmt::format("{}.local.", std::string(250, 'a'));
  // The suffix ".local." adds 7 bytes to the 250, which gives 257.
  EXPECT_EQ(error_of(check_host_name(long_name)),
            fmt::format("Hostname {} is longer than 255 bytes", long_name));
}

TEST(TxtMapTest, BareKeyIsEmptyInvalidUtf8IsLeftOutLaterKeyWins) {
  // The bytes FF FE can't occur in UTF-8. That key must vanish from the map, not turn up with an
  // empty value as the bare key does.
  const TxtRecord record = {{"bare", std::nullopt},           {"empty", std::string()},
                            {"bad", std::string("\xFF\xFE")}, {"dup", std::string("1")},
                            {"dup", std::string("2")},        {"utf", std::string("gr\xC3\xBC\xC3\x9F")}};
  const std::map<std::string, std::string> expected = {
      {"bare", ""}, {"empty", ""}, {"dup", "2"}, {"utf", "gr\xC3\xBC\xC3\x9F"}};
  EXPECT_EQ(txt_to_utf8_map(record), expected);
}

}  // namespace
}  // namespace vessiq::mdns
