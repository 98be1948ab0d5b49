#pragma once
#include "peer/internal.hpp"

// The mDNS advertisement (log target `vessiq_peer::services::advertise`): chooses the address,
// publishes it in the listen-address slot, builds the instance name and the TXT values and registers the
// service; and the monitor task that logs the daemon's events.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "mdns/registration.hpp"
#include "peer/context.hpp"
#include "platform/net.hpp"
#include "proto/socket_addr.hpp"
#include "rt/cancel.hpp"

namespace vessiq::peer::services {

/// Longest instance name: one DNS label.
inline constexpr std::size_t kMaxInstanceLabelLen = 63;

/// What the advertisement reads from the machine; tests inject their own.
struct AdvertiseSystem {
  std::function<Result<std::vector<platform::InterfaceAddress>>()> list_interfaces =
      &platform::list_interface_addresses;
  std::function<Result<std::string>()> host_name = &platform::host_name;
  mdns::DaemonOptions daemon;
};

/// Host part (cut to the budget of 63 − (len(peer_id) + 1) bytes, never inside a UTF-8 character), a hyphen
/// and the peer id; the peer id alone when the host part is empty.
std::string make_instance_name(std::string_view host_name, std::string_view peer_id);

/// `peer_id`, `proto_ver`, `library_rev`, `library_digest` and, when the host name is not empty, `hostname`.
rt::Task<mdns::TxtProperties> build_txt_properties(PeerCtx ctx, std::string host_name, std::string peer_id);

/// Announces this peer for the server's bound address; the registration stands while the result lives.
rt::Task<Result<mdns::MdnsRegistration>> advertise_peer(PeerCtx ctx, proto::SocketAddr bound,
                                                        AdvertiseSystem system = {});

/// Logs the daemon's events until the token is cancelled or the channel closes; pauses `error_pause` after an
/// error event.
rt::Task<void> monitor_mdns_daemon(mdns::DaemonEventReceiver events, rt::CancellationToken shutdown,
                                   std::chrono::milliseconds error_pause = std::chrono::seconds(1));

}  // namespace vessiq::peer::services
