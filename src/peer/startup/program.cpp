/*
 * Brings a command-line peer program up to the point where it has logging and a network identity,
 * or else an exit code to leave with. The filter is parsed before logging starts, and logging
 * starts before the identity is read.
 */
#include "peer/startup/program.hpp"

#include <iostream>

#include "log/log.hpp"
#include "quic/tls.hpp"

namespace vessiq::peer::startup {

std::filesystem::path default_identity_dir() {
  return quic::default_identity_dir();
}

Result<net::Network> network_from_identity(const std::filesystem::path& dir) {
  VESSIQ_TRY_ASSIGN(auto identity, quic::load_identity(dir));
  return net::Network{std::move(identity)};
}

tl::expected<net::Network, int> start_program(std::string_view program, const std::string& log_filter,
                                              const std::filesystem::path& identity_dir,
                                              const std::function<int(const std::string&)>& usage) {
  const auto filter = log::Filter::parse(log_filter);
  if (!filter)
    return tl::unexpected(usage("bad log filter: " + log_filter));
  log::init_stdout(*filter);
  auto network = network_from_identity(identity_dir);
  if (!network) {
    // Written straight to stderr, so the log filter cannot hide the reason for the exit.
    std::cerr << program << ": cannot read the shared identity in " << identity_dir.string() << ": "
              << network.error().chain() << "\n";
    return tl::unexpected(1);
  }
  return std::move(*network);
}

}  // namespace vessiq::peer::startup
