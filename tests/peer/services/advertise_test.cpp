/*
 * Checks how a peer announces itself over mDNS, from its instance name and TXT properties to the
 * registration and the logging of daemon events. The fixture replaces the host name and interface
 * lookups, so results don't depend on the machine. advertise_peer picks an address, publishes it
 * in the context and returns a registration; the events taken from that registration feed
 * monitor_mdns_daemon, which runs as a tracked task until its channel closes or its token is
 * cancelled. Each test must bring about one of those two ends before it waits for the tracker.
 */
#include "peer/services/advertise.hpp"

#include <gtest/gtest.h>

#include "log/capture.hpp"
#include "rt/race.hpp"
#include "services_support.hpp"
#include "support/wait.hpp"

namespace vessiq::peer::services {
namespace {

using namespace std::chrono_literals;
using testing::addr;

constexpr std::string_view kPeerId = "0123456789abcdef0123456789abcdef";

// The whole name has to fit a DNS label of 63 bytes. The 32-byte id and the hyphen are kept, which
// leaves 63 - 32 - 1 = 30 bytes for the host; an empty host drops the hyphen too.
TEST(InstanceNameTest, Budget) {
  const std::string host40 = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
  const auto name = make_instance_name(host40, kPeerId);
  EXPECT_EQ(name, host40.substr(0, 30) + "-" + std::string(kPeerId));
  EXPECT_EQ(name.size(), 63u);
  EXPECT_EQ(make_instance_name("pc.lan", kPeerId), "pc.lan-" + std::string(kPeerId));
  EXPECT_EQ(make_instance_name("", kPeerId), kPeerId);
  EXPECT_EQ(make_instance_name(std::string(30, 'h'), kPeerId).size(), 63u);
  // A peer id that leaves no budget: the id alone.
  EXPECT_EQ(make_instance_name("host", std::string(70, 'p')), std::string(70, 'p'));
  // A cut never splits a UTF-8 character: 29 ASCII bytes, then a 2-byte character across the 30th byte.
  const std::string utf = std::string(29, 'a') + "\xC3\xA9" + "tail";
  // The two-byte character is dropped whole, so this name has 29 + 1 + 32 = 62 bytes, one less
  // than the limit.
  EXPECT_EQ(make_instance_name(utf, kPeerId), std::string(29, 'a') + "-" + std::string(kPeerId));
}

struct AdvertiseTest : rt::RtTest {
  PeerCtx ctx = testing::make_ctx(std::string(kPeerId));
  AdvertiseSystem system;
  // The 40-byte host name is longer than the 30 bytes an instance name has room for. eth0 has only
  // a link-local IPv6 address, which is not picked, so the advertisement falls back to loopback.
  AdvertiseTest() {
    system.daemon.allow_interfaces = {"lo"};
    system.host_name = [] { return Result<std::string>(std::string(40, 'h')); };
    system.list_interfaces = [] {
      return Result<std::vector<platform::InterfaceAddress>>(
          {{"lo", platform::IpAddress::v4(127, 0, 0, 1)}, {"eth0", *platform::IpAddress::parse("fe80::1")}});
    };
    // This guard is held until the constructor returns, so the library is free again when a test
    // body reads it.
    auto lib = ctx.local_library->try_write();
    (**lib).revision = 12;
    (**lib).digest = 345;
  }
};

TEST_F(AdvertiseTest, TxtProperties) {
  auto txt = run(build_txt_properties(ctx, "pc", std::string(kPeerId)));
  const mdns::TxtProperties expected = {{"peer_id", std::string(kPeerId)},
                                        {"proto_ver", "4"},
                                        {"library_rev", "12"},
                                        {"library_digest", "345"},
                                        {"hostname", "pc"}};
  EXPECT_EQ(txt, expected);
  auto no_host = run(build_txt_properties(ctx, "", std::string(kPeerId)));
  EXPECT_FALSE(no_host.contains("hostname"));
}

TEST_F(AdvertiseTest, AnnouncesTheFallbackAddressWithTheServerPort) {
  log::ScopedCapture capture;
  auto reg = run(advertise_peer(ctx, addr("0.0.0.0:41234"), system));
  ASSERT_TRUE(reg) << reg.error().chain();
  EXPECT_EQ(**ctx.local_peer_addr->try_read(), addr("127.0.0.1:41234"));
  const auto record = reg->service_record();
  EXPECT_EQ(record.instance_name, std::string(30, 'h') + "-" + std::string(kPeerId));
  EXPECT_EQ(record.host_name, "127.0.0.1.local.");
  EXPECT_EQ(record.port, 41234);
  EXPECT_EQ(record.properties.at("hostname"), std::string(40, 'h'));  // whole, though the instance is cut
  EXPECT_EQ(record.properties.at("library_rev"), "12");
  EXPECT_TRUE(capture->contains(
      log::Level::Warn, "vessiq_peer::network",
      "No non-loopback interface suitable for mDNS advertisement; falling back to 127.0.0.1"));
  EXPECT_TRUE(capture->contains(log::Level::Info, "vessiq_peer::services::advertise",
                                "Advertising peer via mDNS from 127.0.0.1:41234"));
  EXPECT_TRUE(capture->contains(log::Level::Info, "vessiq_peer::services::advertise",
                                "Registered mDNS service with name: " + record.instance_name));

  // The monitor logs the announcement and ends with the DEBUG line once the registration is released.
  auto events = reg->take_daemon_events();
  ASSERT_TRUE(events);
  rt::TaskTracker tracker;
  tracker.spawn(executor(), monitor_mdns_daemon(std::move(*events), ctx.shutdown));
  const std::string announce = "mDNS event: Announce(" + record.fullname() + ")";
  // The announcement has to be seen before the registration is released, or the channel could
  // close first.
  EXPECT_TRUE(vessiq::testing::wait_until([&] { return capture->contains_text(announce); }));
  // Overwriting the result destroys the registration and so closes the event channel. ctx.shutdown
  // is not cancelled here, so without this step the wait below would not return.
  reg = fail("released");
  tracker.close();
  run(tracker.wait());
  EXPECT_TRUE(capture->contains(log::Level::Trace, "vessiq_peer::services::advertise", announce));
  EXPECT_TRUE(capture->contains(log::Level::Debug, "vessiq_peer::services::advertise",
                                "mDNS monitor channel closed: receiving on a closed channel"));
}

TEST_F(AdvertiseTest, FailuresEndTheAdvertisement) {
  auto no_ifaces = system;
  no_ifaces.list_interfaces = [] { return Result<std::vector<platform::InterfaceAddress>>(); };
  auto r = run(advertise_peer(ctx, addr("0.0.0.0:1"), no_ifaces));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "No usable network interface found for mDNS advertisement");
  EXPECT_FALSE(**ctx.local_peer_addr->try_read());

  auto long_host = system;
  // A TXT entry counts as key, equals sign and value: 8 + 1 + 247 = 256 bytes, one over the limit.
  long_host.host_name = [] { return Result<std::string>(std::string(247, 'h')); };
  r = run(advertise_peer(ctx, addr("0.0.0.0:2"), long_host));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "TXT property 'hostname' has length 256 bytes, exceeding the 255-byte limit");
  EXPECT_EQ(**ctx.local_peer_addr->try_read(), addr("127.0.0.1:2"));  // published before the registration

  auto no_name = system;
  no_name.host_name = [] { return Result<std::string>(fail("gethostname failed")); };
  r = run(advertise_peer(ctx, addr("0.0.0.0:3"), no_name));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "gethostname failed");
}

TEST_F(AdvertiseTest, MonitorPausesAfterAnErrorAndEndsAtTheToken) {
  log::ScopedCapture capture;
  // A pause far longer than the test: the event after the error waits, and the token still ends the monitor.
  {
    auto [etx, erx] = rt::unbounded_channel<mdns::DaemonEvent>();
    (void)etx.send({mdns::DaemonEvent::Kind::Error, "socket failed"});
    (void)etx.send({mdns::DaemonEvent::Kind::Announce, "x"});
    rt::TaskTracker tracker;
    tracker.spawn(executor(), monitor_mdns_daemon(std::move(erx), ctx.shutdown, 1h));
    EXPECT_TRUE(vessiq::testing::wait_until([&] {
      return capture->contains(log::Level::Error, "vessiq_peer::services::advertise",
                               "mDNS error: socket failed");
    }));
    EXPECT_FALSE(capture->contains_text("mDNS event: Announce(x)"));  // still paused
    ctx.shutdown.cancel();
    tracker.close();
    // The timeout turns a monitor that sleeps through the cancellation into a failed check instead
    // of an hour's wait.
    EXPECT_TRUE(run(rt::timeout(20s, tracker.wait())).has_value());
    EXPECT_FALSE(capture->contains_text("mDNS event: Announce(x)"));
    // The sender is still in scope, so the channel is open and only the token can have ended the
    // monitor.
    EXPECT_FALSE(capture->contains_text("monitor channel closed"));
  }
  // A short pause ends by itself, and the monitor goes on with the next event.
  auto [etx, erx] = rt::unbounded_channel<mdns::DaemonEvent>();
  (void)etx.send({mdns::DaemonEvent::Kind::Error, "socket failed again"});
  (void)etx.send({mdns::DaemonEvent::Kind::Announce, "y"});
  // A token of its own, since ctx.shutdown is already cancelled and would end this monitor at
  // once.
  rt::CancellationToken stop;
  rt::TaskTracker tracker;
  // Taken before the spawn, so the measured time includes the whole pause. Only a lower bound is
  // checked, which a slow machine cannot break.
  const auto started = rt::Clock::now();
  tracker.spawn(executor(), monitor_mdns_daemon(std::move(erx), stop, 200ms));
  // The capture still holds the first monitor's lines, so this event carries a different name.
  EXPECT_TRUE(vessiq::testing::wait_until([&] { return capture->contains_text("mDNS event: Announce(y)"); }));
  EXPECT_GE(rt::Clock::now() - started, 200ms);
  stop.cancel();
  tracker.close();
  run(tracker.wait());
}

}  // namespace
}  // namespace vessiq::peer::services
