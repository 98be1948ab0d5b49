// A service published by a process of its own, for the tests that kill the publisher without a goodbye:
//   publisher_child <type> <instance> <port>
// Registers the service on the loopback interface, prints "REGISTERED" and keeps it until its standard input
// ends (the test closes it, or dies).

#include <unistd.h>

#include <cstdio>
#include <string>

#include "mdns/daemon.hpp"

using namespace vessiq;

int main(int argc, char** argv) {
  if (argc != 4)
    return 2;
  mdns::DaemonOptions options;
  options.allow_interfaces = {"lo"};
  auto daemon = mdns::Daemon::create(options);
  if (!daemon)
    return 1;
  auto info =
      mdns::ServiceInfo::create(argv[1], argv[2], "127.0.0.1.local.", {platform::IpAddress::v4(127, 0, 0, 1)},
                                static_cast<std::uint16_t>(std::stoul(argv[3])), {{"peer_id", "p1"}});
  if (!info || !daemon->register_service(*info))
    return 1;
  std::puts("REGISTERED");
  std::fflush(stdout);
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  return 0;
}
