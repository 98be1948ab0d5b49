/*
 * Publishes a service through a daemon created for that one registration and ties both to a
 * movable handle. The daemon, record and event receiver are made in turn, and move into the handle
 * once the record is registered. An engaged daemon_ marks a live handle; the destructor and move
 * assignment both end it through release().
 */
#include "mdns/registration.hpp"

namespace vessiq::mdns {

MdnsRegistration::MdnsRegistration(Daemon daemon, ServiceInfo service_record,
                                   DaemonEventReceiver daemon_events)
    : daemon_(std::move(daemon)),
      service_record_(std::move(service_record)),
      daemon_events_(std::move(daemon_events)) {}

// A moved-from optional stays engaged, so a plain move would let other's destructor call
// unregister and shutdown on a moved-from daemon.
MdnsRegistration::MdnsRegistration(MdnsRegistration&& other) noexcept
    : daemon_(std::exchange(other.daemon_, std::nullopt)),
      service_record_(std::move(other.service_record_)),
      daemon_events_(std::exchange(other.daemon_events_, std::nullopt)) {}

MdnsRegistration& MdnsRegistration::operator=(MdnsRegistration&& other) noexcept {
  if (this != &other) {
    // Must run before service_record_ is overwritten, since release() derives the name to
    // unregister from it.
    release();
    daemon_ = std::exchange(other.daemon_, std::nullopt);
    service_record_ = std::move(other.service_record_);
    daemon_events_ = std::exchange(other.daemon_events_, std::nullopt);
  }
  return *this;
}

void MdnsRegistration::release() {
  if (!daemon_)
    return;  // empty or moved from
  (void)daemon_->unregister(service_record_.fullname());
  (void)daemon_->shutdown();
  daemon_.reset();
  daemon_events_.reset();
}

Result<MdnsRegistration> register_mdns_service(const std::string& instance_name,
                                               const platform::IpAddress& ip, std::uint16_t port,
                                               const TxtProperties& properties,
                                               const DaemonOptions& options) {
  std::string host_name = host_name_for(ip);
  VESSIQ_TRY_ASSIGN(auto daemon, Daemon::create(options));
  // On the failures below the daemon is dropped without a shutdown request; nothing was published.
  VESSIQ_TRY_ASSIGN(auto record, ServiceInfo::create(std::string(kServiceType), instance_name,
                                                     std::move(host_name), {ip}, port, properties));
  // Opened before registering, so the receiver already exists when registration starts.
  VESSIQ_TRY_ASSIGN(auto events, daemon.monitor());
  VESSIQ_TRY(daemon.register_service(record));
  return MdnsRegistration(std::move(daemon), std::move(record), std::move(events));
}

}  // namespace vessiq::mdns
