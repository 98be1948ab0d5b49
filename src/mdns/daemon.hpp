#pragma once

// A small mDNS responder and browser with a thread of its own. Each `Daemon` owns one
// mDNS stack and its sockets; daemons are never shared between a registration and a browse, so a runtime runs
// two. Requests (register, unregister, browse, shutdown) are handed to the daemon's thread and return without
// waiting for the network. The daemon reports on two kinds of channel: a monitor channel of `DaemonEvent`
// (announcements and errors; read by an asynchronous task) and one `BrowseReceiver` per browse (read by a
// blocking worker with a deadline).
//
// One backend per platform: daemon_avahi.cpp (avahi-core, embedded; no system daemon). The backend's own log
// output goes to the facade under the target `kDaemonLogTarget`, which the desktop turns off.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "mdns/service.hpp"
#include "platform/net.hpp"
#include "rt/channel.hpp"
#include "util/error.hpp"

namespace vessiq::mdns {

/// The log target of the mDNS stack's own messages (the daemon module that the desktop's logging turns off).
inline constexpr std::string_view kDaemonLogTarget = "vessiq_mdns::daemon";

/// Settings of one daemon. The defaults are the library's: IPv4 and IPv6 on every multicast-capable
/// interface.
struct DaemonOptions {
  bool use_ipv4 = true;
  bool use_ipv6 = true;
  /// Interface names to use; empty means every interface. Tests outside a namespace pass {"lo"}.
  std::vector<std::string> allow_interfaces;
};

/// What the daemon tells its monitor.
struct DaemonEvent {
  enum class Kind : std::uint8_t { Announce, Error };
  Kind kind;
  /// Announce: the full service name; Error: the error's text.
  std::string text;

  /// "Announce(name)" or "Error(text)".
  std::string to_string() const;
};
using DaemonEventReceiver = rt::Receiver<DaemonEvent>;

/// One resolved service, merged over every interface and protocol it was seen on.
struct ResolvedService {
  std::string service_type;  // "_vessiq._udp.local."
  std::string fullname;      // escaped instance, ".", type
  std::string host_name;     // "10.77.0.1.local."
  std::uint16_t port = 0;
  std::vector<platform::IpAddress> addresses;
  TxtRecord txt;

  std::string to_string() const;
  bool operator==(const ResolvedService&) const = default;
};

/// One event of a browse. A service is reported once however many interfaces and protocols carry it.
struct BrowseEvent {
  enum class Kind : std::uint8_t {
    SearchStarted,
    ServiceFound,
    ServiceResolved,
    ServiceRemoved,
    SearchStopped
  };
  Kind kind;
  std::string service_type;
  std::string fullname;      // ServiceFound, ServiceRemoved, ServiceResolved
  ResolvedService resolved;  // ServiceResolved only

  /// The event's diagnostic text, e.g. "ServiceFound(\"_vessiq._udp.local.\", \"pc-1._vessiq._udp.local.\")".
  std::string to_string() const;
};

/// Why a receive with a deadline gave no event.
struct RecvError {
  enum class Kind : std::uint8_t { Timeout, Disconnected };
  Kind kind;
  /// "timed out waiting on receive operation" / "receiving on an empty and disconnected channel".
  std::string_view text() const;
};

namespace detail {
struct BrowseQueue;
}

/// The receiving end of one browse. Blocking; one reader.
class BrowseReceiver {
 public:
  explicit BrowseReceiver(std::shared_ptr<detail::BrowseQueue> queue);
  BrowseReceiver(BrowseReceiver&&) noexcept = default;
  BrowseReceiver& operator=(BrowseReceiver&&) noexcept = default;
  ~BrowseReceiver();

  /// The next event, waiting at most until `deadline`; Disconnected once the browse ended and nothing is
  /// queued.
  tl::expected<BrowseEvent, RecvError> recv_deadline(std::chrono::steady_clock::time_point deadline);
  /// Whether the browse has ended (its events may still be queued).
  bool is_disconnected() const;

 private:
  std::shared_ptr<detail::BrowseQueue> queue_;
};

/// A handle of one mDNS daemon. Copies share the daemon; the last copy to go stops its thread and frees it.
class Daemon {
 public:
  /// Starts a daemon: the mDNS stack, its sockets and its thread.
  static Result<Daemon> create(const DaemonOptions& options = {});

  /// Opens a monitor channel. Closed when the daemon shuts down.
  Result<DaemonEventReceiver> monitor();
  /// Checks the type and the host name, then publishes the address records (without reverse entries) and the
  /// service. Probing and announcing go on in the daemon's thread; the monitor hears of the outcome.
  Result<void> register_service(const ServiceInfo& info);
  /// Withdraws a registered service (goodbye packets); does not wait.
  Result<void> unregister(std::string_view fullname);
  /// Starts browsing a type ("_vessiq._udp.local.").
  Result<BrowseReceiver> browse(std::string_view service_type);
  /// Withdraws everything (goodbye packets), closes every channel and stops answering. Does not wait for the
  /// daemon's thread; fails when the daemon has already stopped.
  Result<void> shutdown();

  struct Impl;

 private:
  explicit Daemon(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

namespace detail {

// The queue between the daemon's thread and a `BrowseReceiver`.
struct BrowseQueue {
  void push(BrowseEvent event);
  void close();
  bool receiver_alive() const;

  mutable std::mutex mutex;
  std::condition_variable ready;
  std::deque<BrowseEvent> events;
  bool closed = false;
  bool receiver_gone = false;
};

}  // namespace detail

}  // namespace vessiq::mdns
