#pragma once

// The start that every command-line peer program shares: logging on stdout, then the shared identity as the
// network the program runs on.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "peer/net/network.hpp"

namespace vessiq::peer::startup {

/// The folder "identity" beside the running program.
std::filesystem::path default_identity_dir();

/// The network over the identity in `dir`, or why it cannot be read.
Result<net::Network> network_from_identity(const std::filesystem::path& dir);

/// Starts logging on stdout with `log_filter` and reads the identity in `identity_dir`. On failure the reason
/// is on stderr and the result is the exit code: `usage("bad log filter: ...")` for a filter that does not
/// parse, 1 after "PROGRAM: cannot read the shared identity in DIR: ..." for an identity that cannot be read.
tl::expected<net::Network, int> start_program(std::string_view program, const std::string& log_filter,
                                              const std::filesystem::path& identity_dir,
                                              const std::function<int(const std::string&)>& usage);

}  // namespace vessiq::peer::startup
