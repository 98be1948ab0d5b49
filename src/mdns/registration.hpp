#pragma once

// `register_mdns_service`: publishes one service instance with a daemon of its own and returns
// the handle that keeps it standing.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "mdns/daemon.hpp"
#include "mdns/service.hpp"
#include "platform/net.hpp"

namespace vessiq::mdns {

/// One standing registration. Dropping it withdraws the service and shuts the daemon down, waiting for
/// neither and ignoring failures.
class MdnsRegistration {
 public:
  /// An empty handle that stands for nothing.
  MdnsRegistration() = default;
  MdnsRegistration(Daemon daemon, ServiceInfo service_record, DaemonEventReceiver daemon_events);
  MdnsRegistration(MdnsRegistration&& other) noexcept;
  /// Releases the registration held so far, then takes over `other`'s.
  MdnsRegistration& operator=(MdnsRegistration&& other) noexcept;
  MdnsRegistration(const MdnsRegistration&) = delete;
  ~MdnsRegistration() { release(); }

  const ServiceInfo& service_record() const { return service_record_; }
  /// The daemon's event channel, for the monitor task; empty once taken.
  std::optional<DaemonEventReceiver> take_daemon_events() {
    return std::exchange(daemon_events_, std::nullopt);
  }

 private:
  void release();

  std::optional<Daemon> daemon_;
  ServiceInfo service_record_;
  std::optional<DaemonEventReceiver> daemon_events_;
};

/// Registers `instance_name` of `kServiceType` at `ip`:`port` with host name "<ip>.local." and the properties
/// as TXT record. Blocking: callers run it on the blocking pool. Logs nothing.
Result<MdnsRegistration> register_mdns_service(const std::string& instance_name,
                                               const platform::IpAddress& ip, std::uint16_t port,
                                               const TxtProperties& properties,
                                               const DaemonOptions& options = {});

}  // namespace vessiq::mdns
