/*
 * Announces this peer over mDNS and watches the daemon's events. Advertising picks an interface
 * address, joins it with the bound port, publishes the result in the shared listen-address slot,
 * then registers the service with a name and TXT records built from the host name, the peer id and
 * the library state. The registration is returned to the caller, who has to keep it. The monitor
 * runs separately until shutdown or until the event channel closes.
 */
#include "peer/services/advertise.hpp"

#include "log/log.hpp"
#include "peer/services/interfaces.hpp"
#include "proto/records.hpp"
#include "rt/race.hpp"
#include "rt/time.hpp"

namespace vessiq::peer::services {

namespace {
constexpr std::string_view kTarget = "vessiq_peer::services::advertise";
}  // namespace

// Keeps the peer id whole and shortens only the host name. Were the limit 20 and the id 12 bytes
// long, 13 bytes would be used with the dash and 7 left, so "workstation" would become "worksta"
// and the label exactly 20 bytes.
std::string make_instance_name(std::string_view host_name, std::string_view peer_id) {
  const std::size_t used = peer_id.size() + 1;
  std::size_t budget = used > kMaxInstanceLabelLen ? 0 : kMaxInstanceLabelLen - used;
  std::string_view host = host_name;
  if (host.size() > budget) {
    // Back off to the start of a character: a cut UTF-8 sequence would make the label invalid.
    while (budget > 0 && (static_cast<unsigned char>(host[budget]) & 0xC0) == 0x80)
      --budget;
    host = host.substr(0, budget);
  }
  // Without a host part, be it empty from the start or cut to nothing, the id stands alone with no
  // leading dash.
  if (host.empty())
    return std::string(peer_id);
  return fmt::format("{}-{}", host, peer_id);
}

rt::Task<mdns::TxtProperties> build_txt_properties(PeerCtx ctx, std::string host_name, std::string peer_id) {
  std::uint64_t revision = 0;
  std::uint64_t digest = 0;
  {
    // Revision and digest are read under one guard so that they describe the same state of the
    // library.
    auto state = co_await ctx.local_library->read();
    revision = state->revision;
    digest = state->digest;
  }
  mdns::TxtProperties txt;
  txt.emplace("peer_id", std::move(peer_id));
  txt.emplace("proto_ver", std::to_string(proto::kProtoVersion));
  txt.emplace("library_rev", std::to_string(revision));
  txt.emplace("library_digest", std::to_string(digest));
  if (!host_name.empty())
    txt.emplace("hostname", std::move(host_name));
  co_return txt;
}

rt::Task<Result<mdns::MdnsRegistration>> advertise_peer(PeerCtx ctx, proto::SocketAddr bound,
                                                        AdvertiseSystem system) {
  auto interfaces = system.list_interfaces();
  if (!interfaces)
    co_return fail(std::move(interfaces).error());
  auto ip = select_advertise_ip(*interfaces);
  if (!ip)
    co_return fail(std::move(ip).error());
  const proto::SocketAddr advertised = to_socket_addr(*ip, bound.port);
  log::info(kTarget, "Advertising peer via mDNS from {}", advertised.to_string());
  {
    // The slot is filled before the registration, because a peer that discovers this one may send
    // a Hello at once, and the local answer needs this address. The scope releases the guard
    // before the waits below.
    auto slot = co_await ctx.local_peer_addr->write();
    *slot = advertised;
  }
  std::string peer_id = ctx.peer_id;
  auto host_name = system.host_name();
  if (!host_name)
    co_return fail(std::move(host_name).error());
  std::string instance = make_instance_name(*host_name, peer_id);
  auto txt = co_await build_txt_properties(ctx, *host_name, peer_id);

  // The registration blocks: it runs on the blocking pool and hands its result back over a channel.
  auto [result_tx, result_rx] = rt::unbounded_channel<Result<mdns::MdnsRegistration>>();
  auto* runtime = rt::Runtime::current();
  if (runtime == nullptr)
    co_return fail("mDNS registration needs a runtime");
  runtime->blocking_pool().submit(
      [instance, ip = *ip, port = bound.port, txt = std::move(txt), options = system.daemon, result_tx]() {
        // An exception is turned into a failed result, so the waiting coroutine receives its
        // message instead of a closed channel.
        try {
          (void)result_tx.send(mdns::register_mdns_service(instance, ip, port, txt, options));
        } catch (...) {
          (void)result_tx.send(fail(Error(rt::panic_message(std::current_exception()))));
        }
      });
  {
    // If this sender stayed alive, a job that vanished without sending would leave the receive
    // below waiting forever; without it the channel closes and the receive comes back empty.
    auto dropped = std::move(result_tx);  // the job holds the only sender left
  }
  auto registration = co_await result_rx.recv();
  if (!registration)
    co_return fail("mDNS registration job ended without a result");
  if (!*registration)
    co_return std::move(*registration);
  log::info(kTarget, "Registered mDNS service with name: {}", instance);
  co_return std::move(*registration);
}

rt::Task<void> monitor_mdns_daemon(mdns::DaemonEventReceiver events, rt::CancellationToken shutdown,
                                   std::chrono::milliseconds error_pause) {
  for (;;) {
    auto next = co_await rt::race(shutdown.cancelled(), events.recv());
    if (next.index() == 0)
      co_return;
    auto& event = std::get<1>(next);
    if (!event) {
      log::debug(kTarget, "mDNS monitor channel closed: {}", "receiving on a closed channel");
      co_return;
    }
    if (event->kind == mdns::DaemonEvent::Kind::Error) {
      log::error(kTarget, "mDNS error: {}", event->text);
      // The pause keeps a daemon that fails repeatedly from flooding the log, and racing it
      // against the token keeps shutdown from having to wait it out.
      auto paused = co_await rt::race(shutdown.cancelled(), rt::sleep(error_pause));
      if (paused.index() == 0)
        co_return;
      continue;
    }
    log::trace(kTarget, "mDNS event: {}", event->to_string());
  }
}

}  // namespace vessiq::peer::services
