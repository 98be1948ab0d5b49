// A peer's mDNS half on its own, for the namespace tests: chooses the address to announce like a runtime
// (select_advertise_ip), registers the peer's service with its TXT record, browses, and prints every other
// peer it resolves as "SEEN <addr> <key>=<value>...". Exits 0 once it has seen --peers others (then keeps its
// registration for --linger-ms so that the others can finish), 1 when --timeout-ms ends first.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include "log/log.hpp"
#include "mdns/browse.hpp"
#include "mdns/registration.hpp"
#include "peer/services/advertise.hpp"
#include "peer/services/interfaces.hpp"

using namespace vessiq;

int main(int argc, char** argv) {
  std::string peer_id = "00000000000000000000000000000000";
  std::size_t peers = 1;
  long timeout_ms = 10000;
  long linger_ms = 3000;
  std::uint16_t port = 40000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--peer-id")
      peer_id = value;
    else if (key == "--peers")
      peers = std::stoul(value);
    else if (key == "--timeout-ms")
      timeout_ms = std::stol(value);
    else if (key == "--linger-ms")
      linger_ms = std::stol(value);
    else if (key == "--port")
      port = static_cast<std::uint16_t>(std::stoul(value));
  }
  log::init_stdout(*log::Filter::parse("info,vessiq_mdns::daemon=off"));
  auto ip = peer::services::select_advertise_ip();
  if (!ip) {
    std::printf("ERROR %s\n", ip.error().chain().c_str());
    return 1;
  }
  auto host = platform::host_name();
  const std::string instance = peer::services::make_instance_name(host ? *host : "", peer_id);
  mdns::TxtProperties txt = {{"peer_id", peer_id},
                             {"proto_ver", "4"},
                             {"library_rev", "7"},
                             {"library_digest", "12345"},
                             {"hostname", host ? *host : ""}};
  auto registration = mdns::register_mdns_service(instance, *ip, port, txt);
  if (!registration) {
    std::printf("ERROR %s\n", registration.error().chain().c_str());
    return 1;
  }
  std::printf("REGISTERED %s:%u as %s\n", ip->to_string().c_str(), port, instance.c_str());
  std::fflush(stdout);

  rt::CancellationToken token;
  std::set<std::string> seen;
  std::thread deadline([token, timeout_ms] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!token.is_cancelled() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    token.cancel();
  });
  auto end = mdns::run_browse_loop(mdns::kServiceType, token, [&](mdns::DiscoveredService s) {
    const auto it = s.properties.find("peer_id");
    if (it == s.properties.end() || it->second == peer_id || seen.contains(it->second))
      return mdns::Forward::GoOn;
    seen.insert(it->second);
    std::string line = "SEEN " + s.ip.to_string() + ":" + std::to_string(s.port);
    for (const auto& [k, v] : s.properties)
      line += " " + k + "=" + v;
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    return seen.size() >= peers ? mdns::Forward::Stop : mdns::Forward::GoOn;
  });
  const bool ok = end && seen.size() >= peers;
  token.cancel();
  deadline.join();
  if (ok)
    std::this_thread::sleep_for(std::chrono::milliseconds(linger_ms));
  std::printf("%s seen=%zu\n", ok ? "DONE" : "TIMEOUT", seen.size());
  return ok ? 0 : 1;
}
