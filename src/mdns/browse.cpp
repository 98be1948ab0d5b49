/*
 * Turns the events of one mDNS browse into calls of a forwarding step, on the calling thread.
 * `run_browse_loop` starts a daemon and a browse, and shuts the daemon down once `browse_passes`
 * returns. Each pass waits for events until its deadline, skips those of no interest and forwards
 * at most one service before the token is looked at again.
 */
#include "mdns/browse.hpp"

#include "json/debug_format.hpp"
#include "log/log.hpp"

namespace vessiq::mdns {

namespace {
constexpr std::string_view kTarget = "vessiq_mdns";

std::string addr_text(const platform::IpAddress& ip, std::uint16_t port) {
  // The brackets keep the colons of an IPv6 address apart from the port, as in "[fe80::1]:5353".
  return ip.is_v4() ? fmt::format("{}:{}", ip.to_string(), port)
                    : fmt::format("[{}]:{}", ip.to_string(), port);
}
}  // namespace

BrowseEnd browse_passes(BrowseReceiver& receiver, std::string_view service_type,
                        const rt::CancellationToken& token,
                        const std::function<Forward(DiscoveredService)>& forward,
                        std::chrono::milliseconds pass_deadline) {
  for (;;) {
    // Cancelling does not wake a waiting receive; it is noticed here, after at most one pass and
    // its forwarding step.
    if (token.is_cancelled())
      return BrowseEnd::TokenCancelled;
    // One fixed deadline for all receives of the pass, so skipped events do not prolong it.
    const auto deadline = std::chrono::steady_clock::now() + pass_deadline;
    for (;;) {
      // `recv_deadline` hands out a queued event even after the deadline. Without this test a
      // steady stream of unrelated events could hold the pass open and put off the token check.
      if (std::chrono::steady_clock::now() >= deadline)
        break;
      auto event = receiver.recv_deadline(deadline);
      if (!event) {
        if (event.error().kind == RecvError::Kind::Timeout) {
          log::trace(kTarget, "mDNS browse timeout: {}", event.error().text());
          break;
        }
        log::error(kTarget, "mDNS browse channel closed: {}", event.error().text());
        return BrowseEnd::BrowserClosed;
      }
      // A removal of another service type fails this test and is skipped as unrelated below.
      if (event->kind == BrowseEvent::Kind::ServiceRemoved && event->service_type == service_type) {
        log::debug(kTarget, "mDNS service removed: {}", json::bounded_text(event->fullname));
        DiscoveredService gone;
        gone.fullname = event->fullname;
        gone.removed = true;
        if (forward(std::move(gone)) == Forward::Stop)
          return BrowseEnd::StoppedByForward;
        break;
      }
      if (event->kind != BrowseEvent::Kind::ServiceResolved) {
        log::trace(kTarget, "mdns unrelated event: {}", event->to_string());
        continue;
      }
      // Refers into `event`, which lives for this iteration, so the fields handed on are copied.
      const ResolvedService& record = event->resolved;
      log::trace(kTarget, "mdns ServiceResolved event: {}", record.to_string());
      if (record.service_type != service_type) {
        log::trace(kTarget, "Got mDNS with uninteresting service type: {} (expected: {})",
                   record.service_type, service_type);
        continue;
      }
      // A record without an address does not end the pass; a later event may bring a usable one.
      if (record.addresses.empty()) {
        log::error(kTarget, "No address found in mDNS response: {}", record.to_string());
        continue;
      }
      DiscoveredService found;
      found.ip = record.addresses.front();
      found.ip.scope_id = 0;
      found.port = record.port;
      log::info(kTarget, "Found server at {}", addr_text(found.ip, found.port));
      found.properties = txt_to_utf8_map(record.txt);
      found.fullname = record.fullname;
      if (forward(std::move(found)) == Forward::Stop)
        return BrowseEnd::StoppedByForward;
      break;  // a forwarded record ends the pass
    }
  }
}

Result<BrowseEnd> run_browse_loop(std::string_view service_type, const rt::CancellationToken& token,
                                  const std::function<Forward(DiscoveredService)>& forward,
                                  const DaemonOptions& options) {
  VESSIQ_TRY_ASSIGN(auto daemon, Daemon::create(options));
  VESSIQ_TRY_ASSIGN(auto receiver, daemon.browse(service_type));
  const BrowseEnd end = browse_passes(receiver, service_type, token, forward);
  (void)daemon.shutdown();
  return end;
}

}  // namespace vessiq::mdns
