// The avahi-core backend of the mDNS daemon: avahi's embeddable stack, driven by avahi's threaded poll (one
// thread per daemon). Every avahi object is touched either in a callback on that thread, which runs with the
// poll's lock held, or by another thread under the same lock.

#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/lookup.h>
#include <avahi-core/publish.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

#include "json/debug_format.hpp"
#include "log/log.hpp"
#include "mdns/daemon.hpp"

namespace vessiq::mdns {

namespace {

constexpr std::string_view kLocalSuffix = ".local.";

void log_from_avahi(AvahiLogLevel level, const char* text) {
  log::Level ours = log::Level::Debug;
  switch (level) {
    case AVAHI_LOG_ERROR:
      ours = log::Level::Error;
      break;
    case AVAHI_LOG_WARN:
      ours = log::Level::Warn;
      break;
    case AVAHI_LOG_NOTICE:
    case AVAHI_LOG_INFO:
      ours = log::Level::Info;
      break;
    default:
      break;
  }
  // The text goes in as an argument, not as the format, so braces in it are printed as they are.
  log::write(ours, kDaemonLogTarget, "{}", text != nullptr ? text : "");
}

// avahi logs to standard error unless told otherwise; the hook is process-wide.
void route_avahi_log() {
  static std::once_flag once;
  std::call_once(once, [] { avahi_set_log_function(&log_from_avahi); });
}

// Removes one dot at most: "10.77.0.1.local." becomes "10.77.0.1.local".
std::string strip_trailing_dot(std::string_view name) {
  if (!name.empty() && name.back() == '.')
    name.remove_suffix(1);
  return std::string(name);
}

AvahiAddress to_avahi(const platform::IpAddress& ip) {
  AvahiAddress a{};
  if (ip.is_v4()) {
    a.proto = AVAHI_PROTO_INET;
    // The bytes are copied without swapping, because avahi holds addresses in network byte order.
    std::memcpy(&a.data.ipv4.address, ip.bytes.data(), 4);
  } else {
    a.proto = AVAHI_PROTO_INET6;
    std::memcpy(a.data.ipv6.address, ip.bytes.data(), 16);
  }
  return a;
}

platform::IpAddress from_avahi(const AvahiAddress& a) {
  if (a.proto == AVAHI_PROTO_INET) {
    platform::IpAddress ip;
    std::memcpy(ip.bytes.data(), &a.data.ipv4.address, 4);
    return ip;
  }
  std::array<std::uint8_t, 16> bytes{};
  std::memcpy(bytes.data(), a.data.ipv6.address, 16);
  return platform::IpAddress::v6(bytes);  // without scope, as the browse worker hands it on
}

TxtRecord from_avahi(AvahiStringList* list) {
  TxtRecord record;
  for (AvahiStringList* l = list; l != nullptr; l = avahi_string_list_get_next(l)) {
    char* key = nullptr;
    char* value = nullptr;
    std::size_t size = 0;
    if (avahi_string_list_get_pair(l, &key, &value, &size) != 0)
      continue;
    // A null value means the entry had no "=", which is kept apart from an empty value.
    TxtEntry entry{key, std::nullopt};
    if (value != nullptr)
      entry.value = std::string(value, size);
    // avahi allocated both strings, so they go back through its own free function once copied.
    avahi_free(key);
    avahi_free(value);
    record.push_back(std::move(entry));
  }
  // avahi keeps character-strings last-first; the wire order is the reverse.
  std::ranges::reverse(record);
  return record;
}

// Holds the poll's lock for a scope, for threads other than the daemon's. Callbacks must not use
// it, since they already run with the lock held.
class PollLock {
 public:
  explicit PollLock(AvahiThreadedPoll* poll) : poll_(poll) { avahi_threaded_poll_lock(poll_); }
  ~PollLock() { avahi_threaded_poll_unlock(poll_); }
  PollLock(const PollLock&) = delete;
  PollLock& operator=(const PollLock&) = delete;

 private:
  AvahiThreadedPoll* poll_;
};

struct Group;
struct Browse;

}  // namespace

// The state that all copies of a `Daemon` share. Groups and browses point back to it with raw
// pointers, so their avahi objects have to be freed before it goes.
struct Daemon::Impl {
  AvahiThreadedPoll* poll = nullptr;
  AvahiServer* server = nullptr;
  // Set after the thread has started; tells the destructor whether there is a thread to stop.
  bool thread_running = false;
  // Everything below is guarded by the poll's lock.
  bool stopped = false;
  std::vector<rt::Sender<DaemonEvent>> monitors;
  // Held by pointer because avahi keeps the address of each `Group` and `Browse` as callback data,
  // and a growing vector would move the objects themselves.
  std::vector<std::unique_ptr<Group>> groups;
  std::vector<std::unique_ptr<Browse>> browses;

  ~Impl();
  void emit(DaemonEvent event);
  void commit_pending();
  // Frees every avahi object (goodbyes go out) and closes every channel.
  void teardown();
};

namespace {

// One registered service. It has no destructor that frees `group`, so whoever drops a `Group`
// frees the avahi group first.
struct Group {
  Daemon::Impl* impl;
  std::string fullname;
  AvahiSEntryGroup* group = nullptr;
  // Set when a commit is attempted, so a failed commit is reported once and not tried again.
  bool committed = false;
};

// How often the instances a browse has resolved are resolved again, from the stack's cache.
constexpr unsigned kAgainEveryMs = 5000;
// How long such a resolution may take. avahi answers from its cache at once and puts a lookup's first query
// on the wire 100 ms after it began; a resolution ended before that costs the link nothing.
constexpr unsigned kAgainWindowMs = 50;

// One (interface, protocol, name) of a browse. Its avahi resolver lives until the first answer: a live one
// keeps querying the record's SRV, TXT and address records, which on a busy LAN costs every stack on the link
// more than the answers are worth. Every few seconds an answered instance is resolved again from the cache
// alone, so that a record announced anew (a peer restarted on another port) is reported again.
struct Resolver {
  Browse* browse;
  AvahiIfIndex interface = AVAHI_IF_UNSPEC;
  AvahiProtocol protocol = AVAHI_PROTO_UNSPEC;
  std::string name;
  AvahiSServiceResolver* resolver = nullptr;  // null once answered
  bool again = false;                         // the resolver is a resolution again, from the cache
  std::optional<ResolvedService> found;
  // The value of `Browse::seq` at the last answer; the higher one is the newer.
  std::uint64_t found_seq = 0;

  void stop() {
    if (resolver != nullptr)
      avahi_s_service_resolver_free(resolver);  // allowed in its own callback
    resolver = nullptr;
    again = false;
  }
};

struct Browse {
  Daemon::Impl* impl;
  std::string service_type;  // "_vessiq._udp.local."
  std::string avahi_type;    // "_vessiq._udp"
  AvahiSServiceBrowser* browser = nullptr;
  // Opens a round of resolutions again, then ends what of it the cache did not answer.
  AvahiTimeout* again_timer = nullptr;
  bool round_open = false;
  // Shared with the `BrowseReceiver`, so either side may go first.
  std::shared_ptr<detail::BrowseQueue> queue;
  // One service may be seen on several interfaces and over both protocols, and each sighting has
  // an entry of its own.
  std::map<std::tuple<AvahiIfIndex, AvahiProtocol, std::string>, std::unique_ptr<Resolver>> resolvers;
  // The last record reported per instance name.
  std::map<std::string, ResolvedService> reported;
  std::uint64_t seq = 0;

  bool has_resolver_for(const std::string& name) const {
    return std::ranges::any_of(resolvers, [&](const auto& kv) { return std::get<2>(kv.first) == name; });
  }
  // The record of one instance over every interface and protocol: the latest data, every address.
  std::optional<ResolvedService> merged(const std::string& name) const {
    const Resolver* latest = nullptr;
    std::vector<platform::IpAddress> addresses;
    for (const auto& [key, r] : resolvers) {
      if (std::get<2>(key) != name || !r->found)
        continue;
      // Port, host and TXT come from the newest answer, addresses from all. If the IPv4 entry
      // answered second with port 5000 and the IPv6 entry third with port 6000, the result has
      // port 6000 and both addresses.
      if (latest == nullptr || r->found_seq > latest->found_seq)
        latest = r.get();
      for (const auto& a : r->found->addresses) {
        // Duplicates are dropped and the order follows the map's keys, not the order of arrival,
        // so the same answers give an equal record each time.
        if (std::ranges::find(addresses, a) == addresses.end())
          addresses.push_back(a);
      }
    }
    if (latest == nullptr)
      return std::nullopt;
    ResolvedService out = *latest->found;
    out.addresses = std::move(addresses);
    return out;
  }
  // Frees the avahi objects that hold a pointer to this browse or its resolvers; it must run
  // before the `Browse` is destroyed, under the lock or with the thread stopped. Fields are set to
  // null, so a second call does nothing.
  void free_all() {
    if (again_timer != nullptr) {
      const AvahiPoll* api = avahi_threaded_poll_get(impl->poll);
      api->timeout_free(again_timer);
    }
    again_timer = nullptr;
    for (auto& [key, r] : resolvers)
      r->stop();
    resolvers.clear();
    if (browser != nullptr)
      avahi_s_service_browser_free(browser);
    browser = nullptr;
  }
};

void server_callback(AvahiServer* s, AvahiServerState state, void* userdata) {
  auto* impl = static_cast<Daemon::Impl*>(userdata);
  if (state == AVAHI_SERVER_RUNNING) {
    // avahi may call this from within `avahi_server_new`, before `server` is set; there is nothing
    // to commit then.
    if (impl->server != nullptr)
      impl->commit_pending();
  } else if (state == AVAHI_SERVER_COLLISION) {
    // Our private host name is never published, but the stack still wants a free one.
    char* name = avahi_alternative_host_name(avahi_server_get_host_name(s));
    // After the rename avahi registers its host name again and reports RUNNING once more, which
    // commits the waiting groups.
    avahi_server_set_host_name(s, name);
    avahi_free(name);
  } else if (state == AVAHI_SERVER_FAILURE) {
    impl->emit({DaemonEvent::Kind::Error, avahi_strerror(avahi_server_errno(s))});
  }
}

void group_callback(AvahiServer* s, AvahiSEntryGroup*, AvahiEntryGroupState state, void* userdata) {
  auto* group = static_cast<Group*>(userdata);
  switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
      group->impl->emit({DaemonEvent::Kind::Announce, group->fullname});
      break;
    // A collision is reported to the monitors and the service is not renamed.
    case AVAHI_ENTRY_GROUP_COLLISION:
      group->impl->emit(
          {DaemonEvent::Kind::Error, fmt::format("mDNS name collision for {}", group->fullname)});
      break;
    case AVAHI_ENTRY_GROUP_FAILURE:
      group->impl->emit({DaemonEvent::Kind::Error, fmt::format("failed to register {}: {}", group->fullname,
                                                               avahi_strerror(avahi_server_errno(s)))});
      break;
    default:
      break;
  }
}

void resolver_callback(AvahiSServiceResolver*, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                       const char* name, const char* type, const char* domain, const char* host_name,
                       const AvahiAddress* address, uint16_t port, AvahiStringList* txt,
                       AvahiLookupResultFlags, void* userdata) {
  auto* r = static_cast<Resolver*>(userdata);
  Browse* b = r->browse;
  // In a round from the cache a missing answer means nothing, so `found` is left alone. A first
  // resolution that fails goes on to the branch below.
  if (event != AVAHI_RESOLVER_FOUND && r->again) {
    r->stop();  // what was found before stands
    return;
  }
  if (event != AVAHI_RESOLVER_FOUND) {
    log::debug(kDaemonLogTarget, "failed to resolve {}: {}", json::bounded_text(r->name),
               avahi_strerror(avahi_server_errno(b->impl->server)));
    // Drops what this one interface and protocol knew; answers of the others still count in
    // `merged`.
    r->found.reset();
    // Once no interface holds the service's records, its next resolution is reported again, however alike.
    if (!b->merged(r->name))
      b->reported.erase(r->name);
    return;
  }
  ResolvedService found;
  // avahi passes the parts without a final dot: "_vessiq._udp" and "local" become
  // "_vessiq._udp.local.".
  found.service_type = fmt::format("{}.{}.", type, domain);
  found.fullname = full_service_name(name, found.service_type);
  found.host_name = fmt::format("{}.", host_name);
  found.port = port;
  if (address != nullptr)
    found.addresses.push_back(from_avahi(*address));
  found.txt = from_avahi(txt);
  r->found = std::move(found);
  r->found_seq = ++b->seq;
  // Frees the resolver, so everything needed from the callback's arguments has to be copied before
  // this step.
  r->stop();
  auto merged = b->merged(r->name);
  // For a name not yet reported this creates an empty record, which differs from the merged one,
  // so the first answer is passed on.
  auto& last = b->reported[r->name];
  // An unchanged record gives no event, which keeps the repeated rounds silent; a new port, TXT
  // entry or address gives one.
  if (merged && *merged != last) {
    // Copied before `merged` is moved into the event below.
    last = *merged;
    b->queue->push(
        {BrowseEvent::Kind::ServiceResolved, b->service_type, merged->fullname, std::move(*merged)});
  }
}

// Starts an avahi resolver with `r` as callback data, so `r` must stay at its address until
// `stop`. On failure `resolver` is null and the caller decides what becomes of `r`.
bool start_resolver(Resolver* r) {
  Browse* b = r->browse;
  r->resolver = avahi_s_service_resolver_new(b->impl->server, r->interface, r->protocol, r->name.c_str(),
                                             b->avahi_type.c_str(), "local", AVAHI_PROTO_UNSPEC,
                                             static_cast<AvahiLookupFlags>(0), &resolver_callback, r);
  if (r->resolver != nullptr)
    return true;
  log::warn(kDaemonLogTarget, "failed to resolve {}: {}", json::bounded_text(r->name),
            avahi_strerror(avahi_server_errno(b->impl->server)));
  return false;
}

void arm_again_timer(Browse* b, unsigned after_ms);

void again_timer_callback(AvahiTimeout*, void* userdata) {
  auto* b = static_cast<Browse*>(userdata);
  // The one timer alternates between opening and closing a round: 4950 ms closed, then 50 ms open,
  // which makes a period of 5000 ms.
  b->round_open = !b->round_open;
  if (!b->round_open) {
    for (auto& [key, r] : b->resolvers) {
      // What is still marked got no answer in the window; answered ones were stopped in their
      // callback. First resolutions are not marked and go on.
      if (r->again)
        r->stop();
    }
    arm_again_timer(b, kAgainEveryMs - kAgainWindowMs);
    return;
  }
  for (auto& [key, r] : b->resolvers) {
    // Takes instances that have an answer and no live resolver; one still waiting for its first
    // answer is left to its running resolver.
    if (r->resolver == nullptr && r->found) {
      // Has to be set before the resolver's callback runs, which uses it to tell a cache miss from
      // a failed first resolution.
      r->again = true;
      if (!start_resolver(r.get()))
        r->again = false;
    }
  }
  arm_again_timer(b, kAgainWindowMs);
}

// Arms the browse's timer, creating it on first use and reusing it afterwards. An avahi timeout
// fires once, so the callback has to arm it again each time.
void arm_again_timer(Browse* b, unsigned after_ms) {
  const AvahiPoll* api = avahi_threaded_poll_get(b->impl->poll);
  timeval when{};
  // Gives the absolute time `after_ms` from now; the last argument asks for no random delay.
  avahi_elapse_time(&when, after_ms, 0);
  if (b->again_timer == nullptr)
    b->again_timer = api->timeout_new(api, &when, &again_timer_callback, b);
  else
    api->timeout_update(b->again_timer, &when);
}

void browser_callback(AvahiSServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                      AvahiBrowserEvent event, const char* name, const char*, const char*,
                      AvahiLookupResultFlags, void* userdata) {
  auto* b = static_cast<Browse*>(userdata);
  switch (event) {
    case AVAHI_BROWSER_NEW: {
      auto key = std::make_tuple(interface, protocol, std::string(name));
      if (b->resolvers.contains(key))
        return;
      // Tested before the new resolver is added, so a service seen on a second interface or
      // protocol gives no second ServiceFound.
      if (!b->has_resolver_for(name)) {
        b->queue->push(
            {BrowseEvent::Kind::ServiceFound, b->service_type, full_service_name(name, b->service_type), {}});
      }
      auto r = std::make_unique<Resolver>();
      r->browse = b;
      r->interface = interface;
      r->protocol = protocol;
      r->name = name;
      // Without an entry in the map, a later NEW event for the same key tries again.
      if (!start_resolver(r.get()))
        return;
      // Moving the pointer leaves the `Resolver` at the address that avahi was given.
      b->resolvers.emplace(std::move(key), std::move(r));
      return;
    }
    case AVAHI_BROWSER_REMOVE: {
      const auto it = b->resolvers.find(std::make_tuple(interface, protocol, std::string(name)));
      if (it == b->resolvers.end())
        return;
      // The avahi resolver must go before its `Resolver`, which does not free it on destruction.
      it->second->stop();
      b->resolvers.erase(it);
      if (b->has_resolver_for(name)) {
        // The service is still there elsewhere. The smaller record is noted without an event, so
        // that the next answer is compared with what now holds.
        if (auto merged = b->merged(name))
          b->reported[name] = std::move(*merged);
        return;
      }
      // Forgotten together with its last sighting, so a service that returns with the same data is
      // reported again.
      b->reported.erase(name);
      b->queue->push(
          {BrowseEvent::Kind::ServiceRemoved, b->service_type, full_service_name(name, b->service_type), {}});
      return;
    }
    case AVAHI_BROWSER_FAILURE:
      b->impl->emit(
          {DaemonEvent::Kind::Error, fmt::format("mDNS browse of {} failed: {}", b->service_type,
                                                 avahi_strerror(avahi_server_errno(b->impl->server)))});
      // The monitors get the reason; the reader gets Disconnected after the events still queued.
      b->queue->close();
      return;
    default:
      return;
  }
}

}  // namespace

Daemon::Impl::~Impl() {
  // The thread is stopped first, so no callback can run during the teardown, which therefore needs
  // no lock here. The poll goes last because the server works on it. The last handle must not be
  // dropped on the daemon's own thread, which cannot join itself.
  if (thread_running)
    avahi_threaded_poll_stop(poll);  // joins the daemon's thread
  if (!stopped)
    teardown();
  if (poll != nullptr)
    avahi_threaded_poll_free(poll);
}

void Daemon::Impl::emit(DaemonEvent event) {
  // The result of a send is ignored, so a monitor that is gone does not keep the event from the
  // others.
  for (const auto& tx : monitors)
    (void)tx.send(event);
}

// Commits the groups that were filled before the server was running. Called on each change to
// RUNNING and after a registration, it skips those already attempted.
void Daemon::Impl::commit_pending() {
  for (auto& g : groups) {
    if (g->committed)
      continue;
    g->committed = true;
    if (const int err = avahi_s_entry_group_commit(g->group); err < 0)
      emit({DaemonEvent::Kind::Error,
            fmt::format("failed to register {}: {}", g->fullname, avahi_strerror(err))});
  }
}

// Needs the poll's lock or a stopped thread. Browses and groups are freed before the server they
// belong to. It also copes with a daemon that was only half created, where the lists are empty and
// `server` is null.
void Daemon::Impl::teardown() {
  for (auto& b : browses) {
    b->free_all();
    // Pushed before `close`, since a closed queue drops events.
    b->queue->push({BrowseEvent::Kind::SearchStopped, b->service_type, {}, {}});
    b->queue->close();
  }
  browses.clear();
  for (auto& g : groups)
    avahi_s_entry_group_free(g->group);
  groups.clear();
  if (server != nullptr)
    avahi_server_free(server);  // sends the goodbyes of whatever is still published
  server = nullptr;
  // Dropping the senders closes the monitor channels.
  monitors.clear();
  // Makes later requests fail and keeps the destructor from tearing down twice.
  stopped = true;
}

Result<Daemon> Daemon::create(const DaemonOptions& options) {
  route_avahi_log();
  // Together with the process id it tells the host names apart: process 1234 uses vessiq-1234-0,
  // then vessiq-1234-1.
  static std::atomic<unsigned> counter{0};
  // Created first, so that its destructor cleans up whatever exists at each early return.
  auto impl = std::make_shared<Impl>();
  impl->poll = avahi_threaded_poll_new();
  if (impl->poll == nullptr)
    return fail("failed to create the mDNS event loop");

  AvahiServerConfig config;
  avahi_server_config_init(&config);
  config.use_ipv4 = options.use_ipv4 ? 1 : 0;
  config.use_ipv6 = options.use_ipv6 ? 1 : 0;
  // Turns off the records avahi would publish about the machine itself, which leaves the
  // registered services.
  config.publish_addresses = 0;
  config.publish_hinfo = 0;
  config.publish_workstation = 0;
  config.publish_domain = 0;
  config.disallow_other_stacks = 0;  // SO_REUSEADDR: several daemons share port 5353
  // A private host name; it is never published, every record names its own host.
  config.host_name = avahi_strdup(fmt::format("vessiq-{}-{}", getpid(), counter++).c_str());
  // With no names given the list stays null, which avahi takes as no restriction.
  for (const auto& name : options.allow_interfaces)
    config.allow_interfaces = avahi_string_list_add(config.allow_interfaces, name.c_str());
  int error = 0;
  AvahiServer* server =
      avahi_server_new(avahi_threaded_poll_get(impl->poll), &config, &server_callback, impl.get(), &error);
  // The server has its own copy of the configuration, so this one is freed whether or not the
  // start succeeded.
  avahi_server_config_free(&config);
  if (server == nullptr) {
    impl->stopped = true;
    return fail("failed to start the mDNS responder: {}", avahi_strerror(error));
  }
  // Set before the thread starts, so the callbacks on that thread find it. If the start fails, the
  // destructor frees the server through `teardown`.
  impl->server = server;
  if (avahi_threaded_poll_start(impl->poll) < 0)
    return fail("failed to start the mDNS daemon thread");
  impl->thread_running = true;
  return Daemon(std::move(impl));
}

Result<DaemonEventReceiver> Daemon::monitor() {
  PollLock lock(impl_->poll);
  if (impl_->stopped)
    return fail("mDNS daemon has stopped");
  // Unbounded, so a slow monitor does not hold up the daemon's thread.
  auto [tx, rx] = rt::unbounded_channel<DaemonEvent>();
  impl_->monitors.push_back(std::move(tx));
  // A structured binding is not moved implicitly on return, hence the explicit move.
  return std::move(rx);
}

Result<void> Daemon::register_service(const ServiceInfo& info) {
  VESSIQ_TRY(check_service_type(info.service_type));
  VESSIQ_TRY(check_host_name(info.host_name));
  // Relies on the check above for the ending. "_vessiq._udp.local." has 19 characters, and without
  // the 7 of ".local." it leaves "_vessiq._udp".
  const std::string avahi_type = info.service_type.substr(0, info.service_type.size() - kLocalSuffix.size());
  const std::string host = strip_trailing_dot(info.host_name);

  PollLock lock(impl_->poll);
  if (impl_->stopped)
    return fail("mDNS daemon has stopped");
  auto group = std::make_unique<Group>(Group{impl_.get(), info.fullname()});
  group->group = avahi_s_entry_group_new(impl_->server, &group_callback, group.get());
  if (group->group == nullptr)
    return fail("failed to register {}: {}", group->fullname,
                avahi_strerror(avahi_server_errno(impl_->server)));
  // Frees the avahi group while its `Group` still exists. Each error return after this point has
  // to go through it, or avahi would keep a pointer to a destroyed `Group`.
  auto failed = [&](int err) {
    avahi_s_entry_group_free(group->group);
    return fail("failed to register {}: {}", group->fullname, avahi_strerror(err));
  };
  for (const auto& ip : info.addresses) {
    AvahiAddress address = to_avahi(ip);
    // Without the reverse (PTR) entry: two peers on one address would otherwise clash.
    if (const int err =
            avahi_server_add_address(impl_->server, group->group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                     AVAHI_PUBLISH_NO_REVERSE, host.c_str(), &address);
        err < 0)
      return failed(err);
  }
  AvahiStringList* txt = nullptr;
  // Each add puts the pair at the head of the list, so going backwards leaves the first property
  // at the front: b, then a, gives a, b.
  for (auto it = info.properties.rbegin(); it != info.properties.rend(); ++it) {
    txt = avahi_string_list_add_pair_arbitrary(
        txt, it->first.c_str(), reinterpret_cast<const uint8_t*>(it->second.data()), it->second.size());
  }
  // The flag keeps avahi from adding a cookie entry of its own to the TXT record.
  const int err = avahi_server_add_service_strlst(
      impl_->server, group->group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AVAHI_PUBLISH_NO_COOKIE,
      info.instance_name.c_str(), avahi_type.c_str(), "local", host.c_str(), info.port, txt);
  // The server has copied the list, so it is freed before the error check and on both paths.
  avahi_string_list_free(txt);
  if (err < 0)
    return failed(err);
  impl_->groups.push_back(std::move(group));
  // While the server is still starting, the group waits here uncommitted until `server_callback`
  // reports RUNNING.
  if (avahi_server_get_state(impl_->server) == AVAHI_SERVER_RUNNING)
    impl_->commit_pending();
  return {};
}

Result<void> Daemon::unregister(std::string_view fullname) {
  PollLock lock(impl_->poll);
  if (impl_->stopped)
    return fail("mDNS daemon has stopped");
  // The name must match the registered full name exactly, including case and the final dot.
  const auto it = std::ranges::find_if(impl_->groups, [&](const auto& g) { return g->fullname == fullname; });
  if (it == impl_->groups.end())
    return fail("mDNS service {} is not registered", fullname);
  // Freeing the avahi group withdraws its records; it comes before the erase, which destroys the
  // callback's `Group`.
  avahi_s_entry_group_free((*it)->group);
  impl_->groups.erase(it);
  return {};
}

Result<BrowseReceiver> Daemon::browse(std::string_view service_type) {
  // Guards the subtraction below, which would wrap around on a type shorter than the suffix.
  VESSIQ_TRY(check_service_type_ending(service_type));
  const std::string avahi_type(service_type.substr(0, service_type.size() - kLocalSuffix.size()));
  PollLock lock(impl_->poll);
  if (impl_->stopped)
    return fail("mDNS daemon has stopped");
  auto browse = std::make_unique<Browse>();
  browse->impl = impl_.get();
  browse->service_type = std::string(service_type);
  browse->avahi_type = avahi_type;
  browse->queue = std::make_shared<detail::BrowseQueue>();
  // Queued before the browser exists, so SearchStarted is the first event the reader gets.
  browse->queue->push({BrowseEvent::Kind::SearchStarted, browse->service_type, {}, {}});
  // The lock held here keeps the daemon's thread from running callbacks on the half-built browse
  // until it is in the list.
  browse->browser =
      avahi_s_service_browser_new(impl_->server, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, avahi_type.c_str(),
                                  "local", static_cast<AvahiLookupFlags>(0), &browser_callback, browse.get());
  if (browse->browser == nullptr)
    return fail("failed to browse {}: {}", service_type, avahi_strerror(avahi_server_errno(impl_->server)));
  // Armed after the browser is known to exist: the error return above destroys the `Browse`, and a
  // timer would be left pointing at it.
  arm_again_timer(browse.get(), kAgainEveryMs);
  BrowseReceiver receiver(browse->queue);
  impl_->browses.push_back(std::move(browse));
  return receiver;
}

Result<void> Daemon::shutdown() {
  PollLock lock(impl_->poll);
  if (impl_->stopped)
    return fail("mDNS daemon has already stopped");
  // Frees the stack but leaves the thread running idle; the destructor joins it when the last copy
  // of the handle goes.
  impl_->teardown();
  return {};
}

}  // namespace vessiq::mdns
