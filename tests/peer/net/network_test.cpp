// The client side of the peer protocol against peers that misbehave: answers bounded in size and time, and
// the ping's one-frame check.
#include "peer/net/network.hpp"

#include <gtest/gtest.h>

#include "log/capture.hpp"
#include "support/peer_test_support.hpp"
#include "support/wait.hpp"

namespace vessiq::peer {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedPeer;
using testing::StreamScript;

net::SharedNetwork network_with_limit(std::chrono::nanoseconds limit) {
  auto network = std::make_shared<net::Network>(*testing::shared_network());
  network->exchange_timeout = limit;
  return network;
}

// A ping that connected but got no valid answer.
bool failed_check(const Result<bool>& ping) {
  return ping && !*ping;
}

using NetworkTest = rt::RtTest;

TEST_F(NetworkTest, AnAnswerBeyondOneFrameFailsTheExchange) {
  ScriptedPeer peer(runtime_, testing::flood);
  // The bound, not the deadline, must end it: a loaded machine may take more than the usual 5 s for 8 MiB.
  auto answer =
      run(net::exchange(network_with_limit(60s), peer.addr, proto::Request{proto::Request::Ping{}}));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "answer of more than 8388608 bytes");
}

TEST_F(NetworkTest, AnAnswerSplitOverFramesIsJoinedWithinTheBound) {
  ScriptedPeer peer(runtime_, [](quic::SendStream send, Bytes) -> rt::Task<void> {
    const std::string pong(proto::Response(proto::Response::Pong{}).encode().view());
    (void)co_await send.write(quic::encode_frame(pong.substr(0, 2)).value());
    (void)co_await send.write(quic::encode_frame(pong.substr(2)).value());
    (void)co_await send.finish();
  });
  auto answer =
      run(net::exchange(testing::shared_network(), peer.addr, proto::Request{proto::Request::Ping{}}));
  ASSERT_TRUE(answer) << answer.error().chain();
  EXPECT_TRUE(std::holds_alternative<proto::Response::Pong>(answer->value));
}

// A stream that breaks or ends before the answer is whole fails the exchange with what happened, never with
// the decoding of what arrived.
TEST_F(NetworkTest, AnAnswerCutShortFailsWithItsCause) {
  const std::string pong(proto::Response(proto::Response::Pong{}).encode().view());
  struct Case {
    std::string name;
    StreamScript script;
    std::string error;
  };
  const Case cases[] = {
      {"reset after a first frame",
       [pong](quic::SendStream send, Bytes) -> rt::Task<void> {
         (void)co_await send.write(quic::encode_frame(pong.substr(0, 2)).value());
         send.reset(7);
       },
       "stream reset by the peer (code 7)"},
      {"reset inside the first frame",
       [](quic::SendStream send, Bytes) -> rt::Task<void> {
         (void)co_await send.write(std::string("\x00\x00\x10\x00{\"Po", 8));
         send.reset(7);
       },
       "stream reset by the peer (code 7)"},
      {"ended before a frame",
       [](quic::SendStream send, Bytes) -> rt::Task<void> { (void)co_await send.finish(); },
       "the peer ended the stream without an answer"},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer(runtime_, c.script);
    auto answer =
        run(net::exchange(testing::shared_network(), peer.addr, proto::Request{proto::Request::Ping{}}));
    ASSERT_FALSE(answer) << c.name << ": " << answer->to_text();
    EXPECT_EQ(answer.error().message(), c.error) << c.name;
  }
}

// A long answer (a file list) is bounded by the length its request allows, not by one frame.
TEST_F(NetworkTest, AnAnswerIsBoundedByTheLengthItsRequestAllows) {
  ScriptedPeer peer(runtime_, [](quic::SendStream send, Bytes) -> rt::Task<void> {
    const auto frame = quic::encode_frame(std::string(std::size_t{1} << 20, 'x')).value();
    while (co_await send.write(frame))
      ;
  });
  const net::ExchangeBounds bounds{60s, quic::kMaxFrameLen + (std::size_t{1} << 20)};
  auto answer = run(
      net::exchange(testing::shared_network(), peer.addr, proto::Request{proto::Request::Ping{}}, bounds));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "answer of more than 9437184 bytes");
}

TEST_F(NetworkTest, EveryExchangeEndsAtItsDeadline) {
  ScriptedPeer peer(runtime_, testing::trickle(200ms));
  const auto network = network_with_limit(500ms);
  auto answer = run(net::exchange(network, peer.addr, proto::Request{proto::Request::ListGames{}}));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "peer " + peer.addr.to_string() + " did not answer within 500 ms");
  auto hello = run(net::exchange_hello(network, peer.addr, proto::Hello{}));
  ASSERT_FALSE(hello);
  EXPECT_NE(hello.error().message().find("did not answer within 500 ms"), std::string::npos);
  EXPECT_TRUE(failed_check(run(net::ping_peer(network, peer.addr))));  // connected, then silent
}

TEST_F(NetworkTest, PingReadsOneFrame) {
  // A Pong on a stream that stays open: the peer is alive without waiting for the stream's end.
  ScriptedPeer alive(runtime_, [](quic::SendStream send, Bytes) -> rt::Task<void> {
    const proto::Response pong{proto::Response::Pong{}};
    co_await testing::answer_with(send, pong);
    co_await rt::sleep(60s);
  });
  log::ScopedCapture capture;
  const auto ping = run(net::ping_peer(testing::shared_network(), alive.addr));
  ASSERT_TRUE(ping);
  EXPECT_TRUE(*ping);
  EXPECT_TRUE(capture->contains(log::Level::Trace, "vessiq_peer::network",
                                "Some(" + alive.addr.to_string() + ") peer is alive"));
}

TEST_F(NetworkTest, PingFailuresAndTheirLogLines) {
  ScriptedPeer invalid(runtime_, [](quic::SendStream send, Bytes) -> rt::Task<void> {
    const proto::Response invalid{proto::Response::InvalidRequest{Bytes("x"), "bad"}};
    co_await testing::answer_with(send, invalid);
  });
  ScriptedPeer closing(runtime_,
                       [](quic::SendStream send, Bytes) -> rt::Task<void> { (void)co_await send.finish(); });
  log::ScopedCapture capture;
  EXPECT_TRUE(failed_check(run(net::ping_peer(testing::shared_network(), invalid.addr))));
  const auto who = "Some(" + invalid.addr.to_string() + ")";
  const auto records = capture->records();
  EXPECT_TRUE(std::ranges::any_of(records, [&](const log::CapturedRecord& r) {
    return r.level == log::Level::Error && r.target == "vessiq_peer::network" &&
           r.message.starts_with(who + " peer sent invalid response to ping: InvalidRequest(");
  }));

  EXPECT_TRUE(failed_check(run(net::ping_peer(testing::shared_network(), closing.addr))));
  EXPECT_FALSE(capture->contains_text(closing.addr.to_string()));  // a closed stream logs nothing here

  // Nobody at the address: no connection is an error, not a failed check.
  EXPECT_FALSE(run(net::ping_peer(testing::shared_network(), *proto::SocketAddr::parse("127.0.0.1:9"))));
}

// Handshakes wait for one of the network's connect slots, a few at a time.
TEST_F(NetworkTest, ConnectSlotsAdmitAFewHoldersAtOnce) {
  net::ConnectSlots slots(2);
  std::atomic<int> holding{0};
  std::atomic<int> most{0};
  std::atomic<int> done{0};
  auto hold = [](net::ConnectSlots& s, std::atomic<int>& holding, std::atomic<int>& most,
                 std::atomic<int>& done) -> rt::Task<void> {
    {
      const auto slot = co_await s.acquire();
      const int now = holding.fetch_add(1) + 1;
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      co_await rt::sleep(20ms);
      holding.fetch_sub(1);
    }  // the slot is free before the test may end and take the slots away
    done.fetch_add(1);
  };
  for (int i = 0; i < 6; ++i)
    rt::spawn(executor(), hold(slots, holding, most, done));
  ASSERT_TRUE(vessiq::testing::wait_until([&] { return done.load() == 6; }));
  EXPECT_EQ(most.load(), 2);
}

// An exchange's limit starts once it has a connect slot: a wait for one is this peer's own load.
TEST_F(NetworkTest, TheLimitOfAnExchangeStartsWithItsConnectSlot) {
  ScriptedPeer alive(runtime_, [](quic::SendStream send, Bytes) -> rt::Task<void> {
    co_await testing::answer_with(send, proto::Response{proto::Response::Pong{}});
  });
  auto network = std::make_shared<net::Network>(*network_with_limit(2s));
  network->connect_slots = std::make_shared<net::ConnectSlots>(1);
  rt::CancellationToken taken;
  rt::CancellationToken free_slot;
  auto hold = [](std::shared_ptr<net::ConnectSlots> slots, rt::CancellationToken taken,
                 rt::CancellationToken free_slot) -> rt::Task<void> {
    const auto slot = co_await slots->acquire();
    taken.cancel();
    co_await free_slot.cancelled();
  };
  rt::spawn(executor(), hold(network->connect_slots, taken, free_slot));
  ASSERT_TRUE(vessiq::testing::wait_until([&] { return taken.is_cancelled(); }));
  auto answer = std::make_shared<std::optional<Result<proto::Response>>>();
  rt::CancellationToken done;
  auto ask = [](net::SharedNetwork n, proto::SocketAddr a,
                std::shared_ptr<std::optional<Result<proto::Response>>> out,
                rt::CancellationToken done) -> rt::Task<void> {
    *out = co_await net::exchange(std::move(n), a, proto::Request{proto::Request::Ping{}});
    done.cancel();
  };
  rt::spawn(executor(), ask(network, alive.addr, answer, done));
  std::this_thread::sleep_for(2500ms);  // past the limit, the slot still taken
  EXPECT_FALSE(done.is_cancelled());
  free_slot.cancel();
  ASSERT_TRUE(vessiq::testing::wait_until([&] { return done.is_cancelled(); }));
  ASSERT_TRUE(answer->has_value() && **answer) << (**answer).error().chain();
  EXPECT_TRUE(std::holds_alternative<proto::Response::Pong>((**answer)->value));
}

}  // namespace
}  // namespace vessiq::peer
