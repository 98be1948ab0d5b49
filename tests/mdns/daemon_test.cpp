/*
 * Tests service discovery end to end with real mDNS daemons on the loopback interface. A
 * publishing daemon, a registration or a child process announces a service, a browsing daemon
 * receives events for its type, and collect gathers them until a condition holds or the time is
 * up. Further tests cover the checks made before registering, the daemon's monitor channel and the
 * browse loop with its ways to end. Service types made per test keep parallel runs apart, and
 * waits are bounded so that a lost event fails a test instead of hanging it.
 */
#include "mdns/daemon.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "log/capture.hpp"
#include "mdns/browse.hpp"
#include "mdns/registration.hpp"
#include "rt/race.hpp"
#include "support/rt_test_support.hpp"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the child
// inherits this process's environment.
extern char** environ;

namespace vessiq::mdns {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a test waits for an mDNS event: probing and announcing take a second or two, far more on a loaded
// machine; waits end as soon as the event is there.
constexpr auto kEventLimit = 20s;

// Loopback only: a test must never reach a real network.
DaemonOptions loopback() {
  DaemonOptions options;
  options.allow_interfaces = {"lo"};
  return options;
}

// A service type of this test alone, so tests running at the same time do not see each other.
std::string unique_type() {
  static std::atomic<unsigned> n{0};
  // Built from the low 16 bits of the process id and a counter: process 70000 (0x11170) gets
  // "_vq117000._udp.local." on its first call. The counter wraps after 100 calls, which keeps the
  // label at a fixed length.
  return fmt::format("_vq{:04x}{:02}._udp.local.", static_cast<unsigned>(getpid()) & 0xffff, n++ % 100);
}

ServiceInfo service(const std::string& type, const std::string& instance, std::uint16_t port,
                    TxtProperties txt = {{"peer_id", "p1"}, {"proto_ver", "4"}}) {
  // The result is dereferenced without a check, so callers must pass a type, instance and TXT
  // properties that ServiceInfo::create accepts. Tests that need a bad record alter the fields
  // afterwards.
  return *ServiceInfo::create(type, instance, "127.0.0.1.local.", {platform::IpAddress::v4(127, 0, 0, 1)},
                              port, std::move(txt));
}

// Every event of the browse until `until` holds or the time is up.
std::vector<BrowseEvent> collect(BrowseReceiver& rx, std::chrono::milliseconds limit,
                                 const std::function<bool(const std::vector<BrowseEvent>&)>& until) {
  std::vector<BrowseEvent> events;
  const auto end = Clock::now() + limit;
  // `until` sees the whole list, not just the newest event, and is asked again after each receive.
  // One that always returns false makes collect listen for the full limit, which is how the tests
  // show that nothing more arrives.
  while (Clock::now() < end && !until(events)) {
    // Waits at most 100 ms at a time. A timeout just starts the next pass, while a disconnected
    // channel ends the loop early, since nothing can follow.
    if (auto e = rx.recv_deadline(std::min(end, Clock::now() + 100ms)))
      events.push_back(std::move(*e));
    else if (e.error().kind == RecvError::Kind::Disconnected)
      break;
  }
  return events;
}

std::size_t count(const std::vector<BrowseEvent>& events, BrowseEvent::Kind kind,
                  const std::string& fullname) {
  return std::ranges::count_if(events,
                               [&](const auto& e) { return e.kind == kind && e.fullname == fullname; });
}

TEST(DaemonTest, BrowserResolvesAServiceOnceWithItsTxtAndSeesItsRemovalAndReturn) {
  const auto type = unique_type();
  auto publisher = Daemon::create(loopback());
  ASSERT_TRUE(publisher) << publisher.error().chain();
  auto browser = Daemon::create(loopback());
  ASSERT_TRUE(browser) << browser.error().chain();
  auto rx = browser->browse(type);
  ASSERT_TRUE(rx) << rx.error().chain();
  const auto info = service(type, "pc.lan-p1", 40001);
  ASSERT_TRUE(publisher->register_service(info));

  auto events = collect(*rx, kEventLimit, [&](const auto& ev) {
    return count(ev, BrowseEvent::Kind::ServiceResolved, info.fullname()) > 0;
  });
  ASSERT_FALSE(events.empty());
  // The browse reports its own start before any service.
  EXPECT_EQ(events.front().kind, BrowseEvent::Kind::SearchStarted);
  EXPECT_EQ(count(events, BrowseEvent::Kind::ServiceFound, info.fullname()), 1u);
  const auto resolved = std::ranges::find_if(
      events, [](const auto& e) { return e.kind == BrowseEvent::Kind::ServiceResolved; });
  ASSERT_NE(resolved, events.end());
  EXPECT_EQ(resolved->resolved.service_type, type);
  // The dot inside the instance name is escaped, as it would otherwise read as the end of a label.
  EXPECT_EQ(resolved->resolved.fullname, "pc\\.lan-p1." + type);
  EXPECT_EQ(resolved->resolved.host_name, "127.0.0.1.local.");
  EXPECT_EQ(resolved->resolved.port, 40001);
  EXPECT_EQ(resolved->resolved.addresses, std::vector{platform::IpAddress::v4(127, 0, 0, 1)});
  const std::map<std::string, std::string> txt = {{"peer_id", "p1"}, {"proto_ver", "4"}};
  EXPECT_EQ(txt_to_utf8_map(resolved->resolved.txt), txt);

  // Reported on IPv4 and IPv6 of lo, the service still arrives once.
  auto more = collect(*rx, 1500ms, [](const auto&) { return false; });
  EXPECT_EQ(count(more, BrowseEvent::Kind::ServiceResolved, info.fullname()), 0u);
  EXPECT_EQ(count(more, BrowseEvent::Kind::ServiceFound, info.fullname()), 0u);

  ASSERT_TRUE(publisher->unregister(info.fullname()));
  auto removed = collect(*rx, kEventLimit, [&](const auto& ev) {
    return count(ev, BrowseEvent::Kind::ServiceRemoved, info.fullname()) > 0;
  });
  // Exactly one removal, although the service was announced over more than one protocol.
  EXPECT_EQ(count(removed, BrowseEvent::Kind::ServiceRemoved, info.fullname()), 1u);

  // Back on another port: resolved anew, although the first resolution has ended.
  ASSERT_TRUE(publisher->register_service(service(type, "pc.lan-p1", 40002)));
  auto back = collect(*rx, kEventLimit, [&](const auto& ev) {
    return count(ev, BrowseEvent::Kind::ServiceResolved, info.fullname()) > 0;
  });
  const auto again =
      std::ranges::find_if(back, [](const auto& e) { return e.kind == BrowseEvent::Kind::ServiceResolved; });
  ASSERT_NE(again, back.end());
  EXPECT_EQ(again->resolved.port, 40002);
}

// A service published by a process of its own, which `kill` ends without a goodbye.
class Publisher {
 public:
  Publisher(const std::string& type, const std::string& instance, std::uint16_t port) {
    int fds[2];
    // Close-on-exec keeps the write end out of the child. If the child held a copy, its stdin
    // would never reach end of file when the parent closes its own.
    if (::pipe2(fds, O_CLOEXEC) != 0)
      return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy made on descriptor 0 does not carry the close-on-exec flag, so the child keeps it
    // as its stdin while the original read end closes.
    posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
    const std::string port_arg = std::to_string(port);
    const char* argv[] = {MDNS_PUBLISHER_CHILD, type.c_str(), instance.c_str(), port_arg.c_str(), nullptr};
    // posix_spawn returns an error number instead of setting errno. On failure pid_ goes back to
    // -1, so started() is false and kill() signals nothing.
    if (::posix_spawn(&pid_, MDNS_PUBLISHER_CHILD, &actions, nullptr, const_cast<char**>(argv), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    stdin_ = fds[1];  // the child ends when this closes
  }
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;
  ~Publisher() { kill(); }

  bool started() const { return pid_ > 0; }
  // May be called more than once: both members go back to -1, so the destructor does nothing after
  // an explicit kill.
  void kill() {
    // The test matters beyond skipping needless work: ::kill with pid -1 would signal every
    // process this one is allowed to signal. The signal goes out before stdin closes, because a
    // closed stdin would let the child end by itself. waitpid then reaps it, so no zombie stays
    // behind.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    if (stdin_ >= 0)
      ::close(stdin_);
    stdin_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

TEST(DaemonTest, AnInstanceAnnouncedAnewOnAnotherPortIsReportedAgain) {
  const auto type = unique_type();
  auto browser = Daemon::create(loopback());
  ASSERT_TRUE(browser) << browser.error().chain();
  auto rx = browser->browse(type);
  ASSERT_TRUE(rx) << rx.error().chain();
  const std::string fullname = full_service_name("restarted", type);
  // Makes a condition for one port, used both to stop collect and to check its result. The port is
  // captured by value because the inner lambda outlives this call; fullname is a local of the test
  // and may be referenced.
  auto resolved_at = [&](std::uint16_t port) {
    return [&fullname, port](const std::vector<BrowseEvent>& events) {
      return std::ranges::any_of(events, [&](const BrowseEvent& e) {
        return e.kind == BrowseEvent::Kind::ServiceResolved && e.fullname == fullname &&
               e.resolved.port == port;
      });
    };
  };

  Publisher first(type, "restarted", 40101);
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(resolved_at(40101)(collect(*rx, kEventLimit, resolved_at(40101))));
  // Looked at again meanwhile, the unchanged record is not reported again.
  const auto quiet = collect(*rx, 6s, [](const auto&) { return false; });
  EXPECT_EQ(count(quiet, BrowseEvent::Kind::ServiceResolved, fullname), 0u);

  // Killed, it says no goodbye; a new process announces the instance on another port.
  first.kill();
  Publisher second(type, "restarted", 40102);
  ASSERT_TRUE(second.started());
  // The old record on port 40101 may still be known at this point, so the condition asks for the
  // new port and not just for any resolution.
  const auto events = collect(*rx, kEventLimit, resolved_at(40102));
  EXPECT_TRUE(resolved_at(40102)(events));
  // The change of port must arrive as a fresh resolution of the same name, without a removal in
  // between.
  EXPECT_EQ(count(events, BrowseEvent::Kind::ServiceRemoved, fullname), 0u);
}

TEST(DaemonTest, MonitorHearsTheAnnouncementAndClosesAtShutdown) {
  const auto type = unique_type();
  auto daemon = Daemon::create(loopback());
  ASSERT_TRUE(daemon);
  auto monitor = daemon->monitor();
  ASSERT_TRUE(monitor);
  const auto info = service(type, "announce", 1);
  ASSERT_TRUE(daemon->register_service(info));
  rt::Runtime runtime(2);
  const auto first = runtime.block_on(rt::timeout(kEventLimit, monitor->recv()));
  // There are two layers: an empty outer value means the time ran out, an empty inner one that the
  // channel closed. Both must be ruled out before the event is read.
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->kind, DaemonEvent::Kind::Announce);
  EXPECT_EQ((*first)->to_string(), "Announce(" + info.fullname() + ")");

  ASSERT_TRUE(daemon->shutdown());
  const auto closed = runtime.block_on(rt::timeout(kEventLimit, monitor->recv()));
  // Here the outer value must be set, so that a timeout is not taken for the closed channel the
  // next line expects.
  ASSERT_TRUE(closed);
  EXPECT_FALSE(*closed);  // channel closed
  // Requests to a stopped daemon fail quietly.
  EXPECT_FALSE(daemon->shutdown());
  EXPECT_FALSE(daemon->unregister(info.fullname()));
  EXPECT_FALSE(daemon->register_service(info));
}

TEST(DaemonTest, RegistrationChecksTypeAndHostBeforeTheStack) {
  auto daemon = Daemon::create(loopback());
  ASSERT_TRUE(daemon);
  auto bad_type = service("_vessiq._udp.local.", "x", 1);
  // The record is built valid and altered afterwards, so that it is register_service that refuses
  // it and not ServiceInfo::create.
  bad_type.service_type = "_vessiq._udp";
  auto r = daemon->register_service(bad_type);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "mDNS service _vessiq._udp must end with '._tcp.local.' or '._udp.local.'");
  auto bad_host = service("_vessiq._udp.local.", "x", 1);
  bad_host.host_name = "127.0.0.1";
  r = daemon->register_service(bad_host);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "Hostname must end with '.local.': 127.0.0.1");
}

TEST(DaemonTest, BrowseRefusesATypeWithAnotherEnding) {
  auto daemon = Daemon::create(loopback());
  ASSERT_TRUE(daemon);
  auto rx = daemon->browse("_vessiq._udp");
  ASSERT_FALSE(rx);
  EXPECT_EQ(rx.error().chain(), "mDNS service _vessiq._udp must end with '._tcp.local.' or '._udp.local.'");
}

TEST(RegistrationTest, TxtFailureRegistersNothing) {
  // "hostname" (8) plus "=" (1) plus 247 bytes makes 256, one more than the single length byte of
  // a TXT string can express.
  const std::string host(247, 'h');
  auto r = register_mdns_service("pc-p1", platform::IpAddress::v4(127, 0, 0, 1), 1,
                                 {{"peer_id", "p1"}, {"hostname", host}}, loopback());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "TXT property 'hostname' has length 256 bytes, exceeding the 255-byte limit");
  // The first "=" of a TXT string ends the key, so a key that contains one could not be read back.
  auto eq =
      register_mdns_service("pc-p1", platform::IpAddress::v4(127, 0, 0, 1), 1, {{"a=b", "1"}}, loopback());
  ASSERT_FALSE(eq);
  EXPECT_EQ(eq.error().chain(), "TXT property key a=b contains '='");
}

TEST(RegistrationTest, ReleaseWithdrawsTheServiceAndEndsTheMonitorChannel) {
  // The registration uses kServiceType; the instance name of this process keeps it apart.
  const std::string instance = fmt::format("release-{}", getpid());
  auto browser = Daemon::create(loopback());
  ASSERT_TRUE(browser);
  auto rx = browser->browse(kServiceType);
  ASSERT_TRUE(rx);
  const std::string fullname = full_service_name(instance, kServiceType);
  std::optional<DaemonEventReceiver> monitor;
  {
    // The inner block sets the lifetime of the registration: leaving it destroys reg, which must
    // withdraw the service. The browser and the monitor live outside it to see what follows.
    auto reg = register_mdns_service(instance, platform::IpAddress::v4(127, 0, 0, 1), 4242,
                                     {{"peer_id", "p1"}}, loopback());
    ASSERT_TRUE(reg) << reg.error().chain();
    EXPECT_EQ(reg->service_record().fullname(), fullname);
    // The receiver is moved out and so outlives the registration. It can be taken once; the second
    // call returns nothing.
    monitor = reg->take_daemon_events();
    ASSERT_TRUE(monitor);
    EXPECT_FALSE(reg->take_daemon_events());
    auto events = collect(*rx, kEventLimit, [&](const auto& ev) {
      return count(ev, BrowseEvent::Kind::ServiceResolved, fullname) > 0;
    });
    ASSERT_EQ(count(events, BrowseEvent::Kind::ServiceResolved, fullname), 1u);
  }
  auto events = collect(*rx, kEventLimit, [&](const auto& ev) {
    return count(ev, BrowseEvent::Kind::ServiceRemoved, fullname) > 0;
  });
  EXPECT_EQ(count(events, BrowseEvent::Kind::ServiceRemoved, fullname), 1u);
  rt::Runtime runtime(1);
  // Announce may still be queued; then the channel ends.
  for (;;) {
    // Each pass waits anew, up to the limit. A timeout fails the test, an event is skipped, and an
    // empty inner value is the end of the channel.
    auto e = runtime.block_on(rt::timeout(kEventLimit, monitor->recv()));
    ASSERT_TRUE(e);
    if (!*e)
      break;
  }
}

TEST(BrowseLoopTest, ForwardsResolvedServicesAndStopsWhenTheStepSaysSo) {
  log::ScopedCapture capture;
  const auto type = unique_type();
  auto publisher = Daemon::create(loopback());
  ASSERT_TRUE(publisher);
  ASSERT_TRUE(publisher->register_service(service(type, "fwd", 5000, {{"peer_id", "abc"}, {"bare", ""}})));
  std::vector<DiscoveredService> got;
  rt::CancellationToken token;
  // Cancels the loop after the limit in case no service is found, so that the test fails on the
  // wrong BrowseEnd instead of hanging. The token is captured by copy, and copies share one state:
  // cancelling either is seen by both.
  std::thread watchdog([token] {
    const auto end = Clock::now() + kEventLimit;
    while (Clock::now() < end && !token.is_cancelled())
      std::this_thread::sleep_for(50ms);
    token.cancel();
  });
  auto end = run_browse_loop(
      type, token,
      [&](DiscoveredService s) {
        got.push_back(std::move(s));
        // Stopping at the first service is what makes the size check below exact.
        return Forward::Stop;
      },
      loopback());
  // Lets the watchdog leave its wait within about 50 ms; without this, join would hold the test up
  // for the rest of the 20 seconds.
  token.cancel();
  watchdog.join();
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, BrowseEnd::StoppedByForward);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ip, platform::IpAddress::v4(127, 0, 0, 1));
  EXPECT_EQ(got[0].port, 5000);
  EXPECT_EQ(got[0].properties, (std::map<std::string, std::string>{{"bare", ""}, {"peer_id", "abc"}}));
  EXPECT_TRUE(capture->contains(log::Level::Info, "vessiq_mdns", "Found server at 127.0.0.1:5000"));
  // Events other than a resolution are not forwarded but logged, and the start of the search is
  // one of them.
  EXPECT_TRUE(capture->contains_text("mdns unrelated event: SearchStarted(\"" + type + "\")"));
}

TEST(BrowseLoopTest, EndsWithinAPassOfTheTokenWhileTheNetworkIsSilent) {
  log::ScopedCapture capture;
  rt::CancellationToken token;
  // Written by the canceller thread and read here, hence atomic. It is set before the cancel, so
  // the measured time covers the loop's whole reaction.
  std::atomic<Clock::time_point> cancelled_at{};
  std::thread canceller([&] {
    // Long enough for two passes of 250 ms to time out first, which leaves the timeout message
    // checked at the end.
    std::this_thread::sleep_for(600ms);
    cancelled_at = Clock::now();
    token.cancel();
  });
  auto end = run_browse_loop(
      unique_type(), token, [](DiscoveredService) { return Forward::GoOn; }, loopback());
  const auto ended = Clock::now();
  canceller.join();
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, BrowseEnd::TokenCancelled);
  // A pass lasts 250 ms; the bound, far above it, only catches a loop that waits for traffic to see the
  // token.
  EXPECT_LT(ended - cancelled_at.load(), 5s);
  EXPECT_TRUE(capture->contains(log::Level::Trace, "vessiq_mdns",
                                "mDNS browse timeout: timed out waiting on receive operation"));
}

TEST(BrowseLoopTest, ClosedBrowserEndsTheLoop) {
  log::ScopedCapture capture;
  auto daemon = Daemon::create(loopback());
  ASSERT_TRUE(daemon);
  const auto type = unique_type();
  auto rx = daemon->browse(type);
  ASSERT_TRUE(rx);
  // Shut down before the loop starts, so the passes work through what is still queued and then
  // meet the closed channel.
  ASSERT_TRUE(daemon->shutdown());
  rt::CancellationToken token;
  // The token is not cancelled and the step does not ask to stop, so the closed channel is the one
  // way left for the loop to end. browse_passes takes the receiver from outside, which lets the
  // test close the daemon behind it.
  EXPECT_EQ(browse_passes(*rx, type, token, [](DiscoveredService) { return Forward::GoOn; }),
            BrowseEnd::BrowserClosed);
  EXPECT_TRUE(
      capture->contains(log::Level::Error, "vessiq_mdns",
                        "mDNS browse channel closed: receiving on an empty and disconnected channel"));
}

TEST(DaemonLogTest, StackMessagesGoToTheDaemonTarget) {
  // Has to exist before the daemon, since the messages looked for come while it starts and stops.
  log::ScopedCapture capture;
  auto daemon = Daemon::create(loopback());
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(daemon->shutdown());
  bool any = false;
  for (const auto& r : capture->records()) {
    // The test asks for at least one record with this target and leaves the wording open, because
    // the text comes from the mDNS stack.
    if (r.target == kDaemonLogTarget)
      any = true;
  }
  EXPECT_TRUE(any);  // avahi tells of the interfaces it joins
}

}  // namespace
}  // namespace vessiq::mdns
