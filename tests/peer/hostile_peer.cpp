// hostile_peer: a peer that answers every request badly, for the tests of the programs.
//
//   hostile_peer IDENTITY-DIR [hello-]trickle|flood|garbage
//
// Listens on 127.0.0.1 (a port of its own), prints "LISTENING <addr>", then answers every stream after its
// request frame: `trickle` announces an 8 MiB frame and sends one byte of it a second; `flood` sends 8 MiB
// frames without end; `garbage` sends one 1 MiB frame that is no response. The `hello-` modes first answer a
// Hello as a peer that offers the game "g", then every other request as the mode after the dash. Prints
// "REQUEST <request's text form>" for every request it read. Runs until SIGINT or SIGTERM.

#include <asio/signal_set.hpp>
#include <cstdio>
#include <string>

#include "peer/net/network.hpp"
#include "proto/request.hpp"
#include "proto/response.hpp"
#include "quic/tls.hpp"
#include "scripted_server.hpp"

namespace {

using namespace vessiq;

// One frame of 1 MiB that is no response, then the end of the stream.
rt::Task<void> garbage(quic::SendStream send, Bytes) {
  quic::FrameWriter writer(std::move(send));
  const std::string frame(std::size_t{1} << 20, 'x');
  if (co_await writer.send(frame))
    (void)co_await writer.close();
}

// The answer to a Hello: a peer at `addr` whose library offers the game "g", ready to be fetched.
Bytes hello_ack(const proto::SocketAddr& addr) {
  proto::GameSummary game;
  game.id = "g";
  game.name = "G";
  game.size = 1;
  game.downloaded = true;
  proto::HelloAck ack{"0000000000000000000000000000beef", proto::kProtoVersion, addr, {1, {game}}, {}};
  return proto::Response(proto::Response::HelloAck{std::move(ack)}).encode();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 3 ? argv[2] : "";
  const bool hello = mode.starts_with("hello-");
  const std::string answers = hello ? mode.substr(6) : mode;
  if (answers != "trickle" && answers != "flood" && answers != "garbage") {
    std::fprintf(stderr, "usage: hostile_peer IDENTITY-DIR [hello-]trickle|flood|garbage\n");
    return 2;
  }
  auto identity = quic::load_identity(argv[1]);
  if (!identity) {
    std::fprintf(stderr, "hostile_peer: %s\n", identity.error().chain().c_str());
    return 1;
  }
  rt::Runtime runtime(2);
  auto server = quic::Server::bind(runtime.executor(), *identity,
                                   peer::net::to_endpoint(*proto::SocketAddr::parse("127.0.0.1:0")),
                                   quic::server_settings());
  if (!server) {
    std::fprintf(stderr, "hostile_peer: %s\n", server.error().chain().c_str());
    return 1;
  }
  const auto shared = std::make_shared<quic::Server>(std::move(*server));
  const auto addr = peer::net::from_endpoint(shared->local_address());
  std::printf("LISTENING %s\n", addr.to_string().c_str());
  std::fflush(stdout);

  peer::testing::StreamScript answer = peer::testing::trickle(std::chrono::seconds(1));
  if (answers == "flood")
    answer = peer::testing::flood;
  if (answers == "garbage")
    answer = garbage;
  const auto ack = hello_ack(addr);
  peer::testing::StreamScript script = [answer, hello, ack](quic::SendStream send,
                                                            Bytes request) -> rt::Task<void> {
    const auto decoded = proto::Request::decode(request);
    std::printf("REQUEST %s\n", decoded.to_text().c_str());
    std::fflush(stdout);
    if (hello && decoded.is<proto::Request::Hello>()) {
      quic::FrameWriter writer(std::move(send));
      if (co_await writer.send(ack.view()))
        (void)co_await writer.close();
      co_return;
    }
    co_await answer(std::move(send), std::move(request));
  };
  rt::CancellationToken stop;
  rt::TaskTracker tracker;
  asio::signal_set signals(runtime.executor(), SIGINT, SIGTERM);
  signals.async_wait([stop](const std::error_code&, int) { stop.cancel(); });
  tracker.spawn(runtime.executor(), peer::testing::serve_scripted(shared, stop, tracker, std::move(script),
                                                                  std::make_shared<std::atomic<int>>(0)));
  runtime.block_on(stop.cancelled());
  tracker.close();
  runtime.block_on(rt::timeout(std::chrono::seconds(5), tracker.wait()));
  shared->close();
  return 0;
}
