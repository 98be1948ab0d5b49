#pragma once

// The browse loop of the mDNS browse worker (log target `vessiq_mdns`): browses one service type
// with a daemon of its own in passes of at most 250 ms, and hands every resolved service that has an address,
// and every removal of a service, to a forwarding step.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "mdns/daemon.hpp"
#include "platform/net.hpp"
#include "rt/cancel.hpp"

namespace vessiq::mdns {

/// One resolved service as the browse worker hands it on, or the removal of one.
struct DiscoveredService {
  platform::IpAddress ip;  // the first address of the record; IPv6 without scope
  std::uint16_t port = 0;
  std::map<std::string, std::string> properties;
  std::string fullname;  // the instance's full name, "<escaped instance>.<type>"
  /// The service is no longer advertised (withdrawn, or its records expired); only `fullname` is set.
  bool removed = false;
};

/// Whether the browse loop goes on after a forwarding step.
enum class Forward : std::uint8_t { GoOn, Stop };

/// How a browse loop ended.
enum class BrowseEnd : std::uint8_t { TokenCancelled, StoppedByForward, BrowserClosed };

/// Longest wait of one pass.
inline constexpr std::chrono::milliseconds kBrowsePassDeadline{250};

/// Runs the browse loop until the token is cancelled, the step answers Stop or the browser closes; on every
/// end asks the daemon to shut down. Fails only when the daemon or the browse cannot start. Blocking.
Result<BrowseEnd> run_browse_loop(std::string_view service_type, const rt::CancellationToken& token,
                                  const std::function<Forward(DiscoveredService)>& forward,
                                  const DaemonOptions& options = {});

/// The loop over an existing browse; `run_browse_loop` without the start and the shutdown.
BrowseEnd browse_passes(BrowseReceiver& receiver, std::string_view service_type,
                        const rt::CancellationToken& token,
                        const std::function<Forward(DiscoveredService)>& forward,
                        std::chrono::milliseconds pass_deadline = kBrowsePassDeadline);

}  // namespace vessiq::mdns
