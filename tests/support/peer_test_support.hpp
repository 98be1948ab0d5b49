#pragma once

// A serving peer on 127.0.0.1 with its own game folder, and a raw client to talk to it.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>

#include "peer/context.hpp"
#include "peer/net/network.hpp"
#include "peer/server/server.hpp"
#include "quic/frame.hpp"
#include "rt/race.hpp"
#include "rt/time.hpp"
#include "support/quic_test_support.hpp"
#include "support/rt_test_support.hpp"
#include "support/scripted_server.hpp"

namespace vessiq::peer::testing {

inline net::SharedNetwork shared_network() {
  static vessiq::testing::TempDir dir;
  static const auto network =
      std::make_shared<const net::Network>(net::Network{quic::testing::make_identity(dir, "shared")});
  return network;
}

/// One peer: a context over its own temp folders, its server running on 127.0.0.1, its events in `events`.
struct TestPeer {
  vessiq::testing::TempDir dir;
  PeerCtx ctx;
  EventSender tx;
  EventReceiver events;
  proto::SocketAddr addr;

  TestPeer(rt::Runtime& runtime, std::string peer_id, std::set<std::string> catalog = {})
      : TestPeer(runtime, std::move(peer_id), std::move(catalog), rt::unbounded_channel<PeerEvent>()) {}

  ~TestPeer() {
    ctx.shutdown.cancel();
    ctx.task_tracker.close();
    runtime_->block_on(rt::timeout(std::chrono::seconds(5), ctx.task_tracker.wait()));
  }

  std::filesystem::path game_dir() const { return dir / "games"; }

  /// Reads every event that has arrived, by name.
  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    while (auto event = events.try_recv())
      out.emplace_back(event->name());
    return out;
  }

  /// Collects event names until `name` has arrived (ten seconds at most).
  std::vector<std::string> wait_for_event(std::string_view name) {
    std::vector<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
      for (auto& e : event_names())
        seen.push_back(std::move(e));
      if (std::ranges::find(seen, name) != seen.end())
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return seen;
  }

 private:
  TestPeer(rt::Runtime& runtime, std::string peer_id, std::set<std::string> catalog,
           std::pair<EventSender, EventReceiver> channel)
      : tx(std::move(channel.first)), events(std::move(channel.second)), runtime_(&runtime) {
    std::filesystem::create_directories(game_dir());
    ctx = make_peer_ctx(game_dir(), dir / "state", make_shared_lock<PeerDb>(), nullptr,
                        make_shared_lock(std::move(catalog)), std::move(peer_id), rt::CancellationToken(),
                        shared_network());
    ctx.task_tracker.spawn(runtime.executor(), serve(ctx, tx));
    for (int i = 0; i < 5000; ++i) {
      if (auto slot = ctx.local_peer_addr->try_read(); slot && **slot) {
        addr = ***slot;
        wait_for_event("LocalPeerReady");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ADD_FAILURE() << "server did not start";
  }

  rt::Runtime* runtime_;

  static rt::Task<void> serve(PeerCtx ctx, EventSender tx) {
    auto result = co_await server::run_quic_server(*proto::SocketAddr::parse("127.0.0.1:0"), ctx, tx,
                                                   server::advertise_bound_address());
    EXPECT_TRUE(result) << result.error().chain();
  }
};

/// A stand-in for another peer that answers every stream by a script of the test's (see scripted_server.hpp).
/// Counts the requests it read.
class ScriptedPeer {
 public:
  ScriptedPeer(rt::Runtime& runtime, StreamScript script) : runtime_(&runtime) {
    auto server = quic::Server::bind(runtime.executor(), shared_network()->identity,
                                     net::to_endpoint(*proto::SocketAddr::parse("127.0.0.1:0")),
                                     shared_network()->server);
    if (!server) {
      ADD_FAILURE() << server.error().chain();
      return;
    }
    addr = net::from_endpoint(server->local_address());
    server_ = std::make_shared<quic::Server>(std::move(*server));
    tracker_.spawn(runtime.executor(),
                   serve_scripted(server_, stop_, tracker_, std::move(script), requests_));
  }
  ~ScriptedPeer() {
    stop_.cancel();
    tracker_.close();
    runtime_->block_on(rt::timeout(std::chrono::seconds(10), tracker_.wait()));
    if (server_)
      server_->close();
  }

  int requests() const { return requests_->load(); }

  proto::SocketAddr addr;

 private:
  rt::Runtime* runtime_;
  std::shared_ptr<quic::Server> server_;
  rt::CancellationToken stop_;
  rt::TaskTracker tracker_;
  RequestCount requests_ = std::make_shared<std::atomic<int>>(0);
};

/// Writes one response as one frame.
inline rt::Task<void> answer_with(quic::SendStream& send, const proto::Response& response) {
  (void)co_await send.write(quic::encode_frame(response.encode().view()).value());
}

/// What a raw client received on one stream: the bytes until the end, and how the stream ended.
struct RawAnswer {
  std::string bytes;
  bool clean_end = false;
};

/// Sends one request frame and collects every byte until the stream ends.
inline rt::Task<RawAnswer> raw_exchange(proto::SocketAddr addr, proto::Request request) {
  RawAnswer out;
  auto connection = co_await net::connect(*shared_network(), addr);
  if (!connection)
    co_return out;
  auto stream = co_await connection->open_bi();
  if (!stream)
    co_return out;
  const auto frame = quic::encode_frame(request.encode().view()).value();
  (void)co_await stream->send.write(frame);
  (void)co_await stream->send.finish();
  for (;;) {
    auto block = co_await stream->recv.read();
    if (!block)
      co_return out;
    if (!*block)
      break;
    out.bytes += **block;
  }
  out.clean_end = true;
  co_return out;
}

/// Polls `done` on the runtime until it holds or ten seconds have passed.
template <class Pred>
bool eventually(rt::Runtime& runtime, Pred done) {
  for (int i = 0; i < 2000; ++i) {
    if (runtime.block_on(done()))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace vessiq::peer::testing
