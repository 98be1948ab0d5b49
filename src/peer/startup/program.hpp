#pragma once
#include "peer/internal.hpp"

// The start that every command-line peer program shares: logging on stdout, then the shared identity as the
// network the program runs on.

#include <filesystem>
#include <functional>
#include <optional>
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

/// A program's parsed options beside the network it runs on.
template <class Options>
struct StartedProgram {
  Options options;
  net::Network network;
};

/// Parses the command line with `parse(argc, argv, problem)` (an `std::optional<Options>` whose `log` and
/// `identity` fields name the log filter and the identity folder), then starts as above. The result is the
/// options and the network, or the exit code: `usage(problem)` for a command line that does not parse.
template <class Options, class Parse>
tl::expected<StartedProgram<Options>, int> start_program(
    std::string_view program, int argc, char** argv, Parse parse,
    const std::function<int(const std::string&)>& usage) {
  std::string problem;
  std::optional<Options> options = parse(argc, argv, problem);
  if (!options)
    return tl::unexpected(usage(problem));
  auto network = start_program(program, options->log, options->identity, usage);
  if (!network)
    return tl::unexpected(network.error());
  return StartedProgram<Options>{std::move(*options), std::move(*network)};
}

}  // namespace vessiq::peer::startup
