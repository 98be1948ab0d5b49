// hostile_peer: a peer that answers every request badly, for the tests of the programs.
//
//   hostile_peer IDENTITY-DIR trickle|flood
//
// Listens on 127.0.0.1 (a port of its own), prints "LISTENING <addr>", then answers every stream after its
// request frame: `trickle` announces an 8 MiB frame and sends one byte of it a second; `flood` sends 8 MiB
// frames without end. Prints "REQUEST" for every request it read. Runs until SIGINT or SIGTERM.

#include <asio/signal_set.hpp>
#include <cstdio>
#include <string>

#include "peer/net/network.hpp"
#include "quic/tls.hpp"
#include "scripted_server.hpp"

int main(int argc, char** argv) {
  using namespace vessiq;
  const std::string mode = argc == 3 ? argv[2] : "";
  if (mode != "trickle" && mode != "flood") {
    std::fprintf(stderr, "usage: hostile_peer IDENTITY-DIR trickle|flood\n");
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
  std::printf("LISTENING %s\n", peer::net::from_endpoint(shared->local_address()).to_string().c_str());
  std::fflush(stdout);

  peer::testing::StreamScript answer = peer::testing::trickle(std::chrono::seconds(1));
  if (mode == "flood")
    answer = peer::testing::flood;
  peer::testing::StreamScript script = [answer](quic::SendStream send, Bytes request) -> rt::Task<void> {
    std::printf("REQUEST\n");
    std::fflush(stdout);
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
