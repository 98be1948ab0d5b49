// hostile_peer: a peer that answers every request badly, for the tests of the programs.
//
//   hostile_peer IDENTITY-DIR trickle|flood
//   hostile_peer IDENTITY-DIR list GAME VERSION MANY [PATH SIZE]...
//
// Listens on 127.0.0.1 (a port of its own), prints "LISTENING <addr>", then answers every stream after its
// request frame: `trickle` announces an 8 MiB frame and sends one byte of it a second; `flood` sends 8 MiB
// frames without end; `list` shakes hands offering GAME Ready in VERSION, answers pings, and answers GetGame
// with a file list of its making: MANY files "GAME/many/<n>" of one byte, then each PATH with its SIZE as
// given (a path may repeat); it serves no file data. Prints "REQUEST" for every request it read. Runs until
// SIGINT or SIGTERM.

#include <asio/signal_set.hpp>
#include <cstdio>
#include <string>

#include "json/writer.hpp"
#include "peer/net/network.hpp"
#include "proto/request.hpp"
#include "proto/response.hpp"
#include "quic/tls.hpp"
#include "scripted_server.hpp"

namespace {

using namespace vessiq;

// What the `list` mode offers.
struct Listing {
  std::string game;
  std::string version;
  std::size_t many = 0;
  std::vector<std::pair<std::string, std::uint64_t>> entries;
  proto::SocketAddr self;
};

// The GetGame answer in the compact array form, so that a long list stays within one frame.
std::string file_list_answer(const Listing& listing) {
  std::string out;
  json::Writer w(out);
  const auto entry = [&](std::string_view path, std::uint64_t size) {
    w.begin_array();
    w.string(listing.game);
    w.string(path);
    w.boolean(false);
    w.uint(size);
    w.end_array();
  };
  w.begin_object();
  w.key("GetGame");
  w.begin_array();
  w.string(listing.game);
  w.begin_array();
  for (std::size_t n = 0; n < listing.many; ++n)
    entry(listing.game + "/many/" + std::to_string(n), 1);
  for (const auto& [path, size] : listing.entries)
    entry(path, size);
  w.end_array();
  w.end_array();
  w.end_object();
  return out;
}

proto::Response hello_answer(const Listing& listing) {
  proto::GameSummary game;
  game.id = listing.game;
  game.name = listing.game;
  game.downloaded = true;
  game.ovk_version = listing.version;
  proto::HelloAck ack;
  ack.peer_id = "hostile-" + listing.self.to_string();
  ack.proto_ver = proto::kProtoVersion;
  ack.listen_addr = listing.self;
  ack.library = {1, {std::move(game)}};
  ack.features = {"library-delta-v1", "library-snapshot-v1"};
  return proto::Response::HelloAck{std::move(ack)};
}

// Answers Hello, Ping and GetGame for `listing`'s game; every other request gets no answer.
peer::testing::StreamScript list_script(std::shared_ptr<const Listing> listing) {
  return [listing](quic::SendStream send, Bytes frame) -> rt::Task<void> {
    const auto request = proto::Request::decode(std::move(frame));
    std::string payload;
    if (request.is<proto::Request::Hello>()) {
      payload = std::string(hello_answer(*listing).encode().view());
    } else if (request.is<proto::Request::Ping>()) {
      payload = std::string(proto::Response(proto::Response::Pong{}).encode().view());
    } else if (request.is<proto::Request::GetGame>() &&
               request.get<proto::Request::GetGame>().id == listing->game) {
      payload = file_list_answer(*listing);
    } else {
      co_return;
    }
    auto framed = quic::encode_frame(payload);
    if (!framed) {
      std::fprintf(stderr, "hostile_peer: %s\n", framed.error().chain().c_str());
      co_return;
    }
    if (co_await send.write(std::move(*framed)))
      (void)co_await send.finish();
  };
}

// The `list` mode's arguments after the mode: GAME VERSION MANY [PATH SIZE]...
std::optional<Listing> parse_listing(int argc, char** argv) {
  if (argc < 6 || (argc - 6) % 2 != 0)
    return std::nullopt;
  Listing listing{argv[3], argv[4], std::stoull(argv[5]), {}, {}};
  for (int i = 6; i < argc; i += 2)
    listing.entries.emplace_back(argv[i], std::stoull(argv[i + 1]));
  return listing;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vessiq;
  const std::string mode = argc >= 3 ? argv[2] : "";
  auto listing = mode == "list" ? parse_listing(argc, argv) : std::nullopt;
  if (!((mode == "trickle" || mode == "flood") && argc == 3) && !listing) {
    std::fprintf(stderr,
                 "usage: hostile_peer IDENTITY-DIR trickle|flood\n"
                 "       hostile_peer IDENTITY-DIR list GAME VERSION MANY [PATH SIZE]...\n");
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
  if (listing) {
    listing->self = peer::net::from_endpoint(shared->local_address());
    answer = list_script(std::make_shared<const Listing>(std::move(*listing)));
  }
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
