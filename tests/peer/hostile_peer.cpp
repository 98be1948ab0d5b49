// hostile_peer: a peer that answers every request badly, for the tests of the programs.
//
//   hostile_peer [--listen IP] IDENTITY-DIR [hello-]trickle|flood|garbage
//   hostile_peer [--listen IP] IDENTITY-DIR huge|stall|drip|slow GAME-DIR GAME-ID
//   hostile_peer [--listen IP] IDENTITY-DIR list GAME VERSION MANY [PATH SIZE]...
//
// Listens on IP (default 127.0.0.1; a port of its own), prints "LISTENING <addr>", then answers every stream
// after its request frame: `trickle` announces an 8 MiB frame and sends one byte of it a second; `flood`
// sends 8 MiB frames without end; `garbage` sends one 1 MiB frame that is no response. The `hello-` modes
// first answer a Hello as a peer that offers the game "g", then every other request as the mode after the
// dash. Prints "REQUEST <request's text form>" for every request it read. Runs until SIGINT or SIGTERM.
//
// `huge`, `stall`, `drip` and `slow` play a peer that holds the game GAME-ID of GAME-DIR: they answer the
// handshake (as the peer "hostile-<mode>"), pings, ListGames and the game's file list as an honest peer
// would, and print "CHUNK <path> <offset>" for every chunk asked of them. `huge` adds "GAME-ID/huge.bin" of
// 2^63 bytes to the file list and serves the real files' chunks; `stall` sends the first half of every chunk
// and then nothing, keeping the stream open; `drip` sends every chunk 10 bytes a second, `slow` 10 KB a
// second; both print "STOPPED <path> <offset>" when the reader stops a stream before its end.
//
// `list` shakes hands offering GAME Ready in VERSION, answers pings, and answers GetGame with a file list of
// its making: MANY files "GAME/many/<n>" of one byte, then each PATH with its SIZE as given (a path may
// repeat); it serves no file data.

#include <asio/signal_set.hpp>
#include <cstdio>
#include <fstream>
#include <string>

#include "json/writer.hpp"
#include "peer/library/game_root.hpp"
#include "peer/library/listing.hpp"
#include "peer/net/network.hpp"
#include "proto/request.hpp"
#include "proto/response.hpp"
#include "quic/tls.hpp"
#include "support/scripted_server.hpp"

namespace {

using namespace vessiq;

// One frame of 1 MiB that is no response, then the end of the stream.
rt::Task<void> garbage(quic::SendStream send, Bytes) {
  quic::FrameWriter writer(std::move(send));
  const std::string frame(std::size_t{1} << 20, 'x');
  if (co_await writer.send(frame))
    (void)co_await writer.close();
}

// The answer of a `hello-` mode to a Hello: a peer at `addr` whose library offers the game "g".
Bytes offering_hello_ack(const proto::SocketAddr& addr) {
  proto::GameSummary game;
  game.id = "g";
  game.name = "G";
  game.size = 1;
  game.downloaded = true;
  proto::HelloAck ack{"0000000000000000000000000000beef", proto::kProtoVersion, addr, {1, {game}}, {}};
  return proto::Response(proto::Response::HelloAck{std::move(ack)}).encode();
}

// The one game a `huge`, `stall`, `drip` or `slow` peer holds.
struct HeldGame {
  std::string mode;
  std::filesystem::path game_dir;
  std::string game_id;
  proto::SocketAddr addr;
};

rt::Task<void> reply(quic::SendStream send, const proto::Response& response) {
  if (auto frame = quic::encode_frame(response.encode().view()))
    (void)co_await send.write(std::move(*frame));
  (void)co_await send.finish();
}

proto::Response hello_ack(const HeldGame& game, const proto::Request::Hello& hello) {
  proto::HelloAck ack{.peer_id = "hostile-" + game.mode,
                      .proto_ver = proto::kProtoVersion,
                      .listen_addr = game.addr,
                      .library = {},
                      .features = hello.hello.features};
  ack.library.library_rev = 1;
  if (auto summary = peer::library::build_game_summary(game.game_dir, game.game_id))
    ack.library.games.push_back(std::move(*summary));
  return proto::Response::HelloAck{std::move(ack)};
}

proto::Response file_list(const HeldGame& game) {
  auto files = peer::library::list_game_files_blocking(game.game_id, game.game_dir);
  if (!files)
    return proto::Response::GameNotFound{game.game_id};
  if (game.mode == "huge")
    files->push_back(db::GameFileDescription{game.game_id, game.game_id + "/huge.bin", false, 1ULL << 63});
  return proto::Response::GetGame{game.game_id, std::move(*files)};
}

// The chunk's bytes as far as the file holds them.
std::string read_range(const HeldGame& game, const proto::Request::GetGameFileChunk& chunk) {
  const auto path = game.game_dir / chunk.relative_path;
  std::error_code error;
  const std::uint64_t size = std::filesystem::file_size(path, error);
  if (error || chunk.offset >= size)
    return {};
  std::string bytes(static_cast<std::size_t>(std::min(chunk.length, size - chunk.offset)), '\0');
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(chunk.offset));
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

rt::Task<void> serve_chunk(quic::SendStream send, const HeldGame& game,
                           const proto::Request::GetGameFileChunk& chunk) {
  std::printf("CHUNK %s %llu\n", chunk.relative_path.c_str(), static_cast<unsigned long long>(chunk.offset));
  std::fflush(stdout);
  std::string bytes = read_range(game, chunk);
  if (game.mode == "drip" || game.mode == "slow") {
    // 10 bytes a second, or 10 KB: a thousand bytes every tenth of a second.
    const bool drip = game.mode == "drip";
    const std::size_t piece = drip ? 10 : 1000;
    const auto pause = drip ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(100);
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      if (!co_await send.write(bytes.substr(at, piece))) {
        std::printf("STOPPED %s %llu\n", chunk.relative_path.c_str(),
                    static_cast<unsigned long long>(chunk.offset));
        std::fflush(stdout);
        co_return;
      }
      co_await rt::sleep(pause);
    }
    (void)co_await send.finish();
    co_return;
  }
  if (game.mode == "stall") {
    bytes.resize(bytes.size() / 2);
    (void)co_await send.write(std::move(bytes));
    co_await rt::sleep(std::chrono::hours(1));  // the stream stays open, with nothing more on it
    co_return;
  }
  (void)co_await send.write(std::move(bytes));
  (void)co_await send.finish();
}

peer::testing::StreamScript game_script(std::shared_ptr<const HeldGame> game) {
  return [game](quic::SendStream send, Bytes frame) -> rt::Task<void> {
    const auto request = proto::Request::decode(std::move(frame));
    if (const auto* hello = std::get_if<proto::Request::Hello>(&request.value)) {
      co_await reply(std::move(send), hello_ack(*game, *hello));
    } else if (request.is<proto::Request::Ping>()) {
      co_await reply(std::move(send), proto::Response::Pong{});
    } else if (request.is<proto::Request::GetGame>()) {
      co_await reply(std::move(send), file_list(*game));
    } else if (const auto* chunk = std::get_if<proto::Request::GetGameFileChunk>(&request.value)) {
      co_await serve_chunk(std::move(send), *game, *chunk);
    } else {
      (void)co_await send.finish();
    }
  };
}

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
  std::string listen_ip = "127.0.0.1";
  if (argc >= 3 && std::string(argv[1]) == "--listen") {
    listen_ip = argv[2];
    argc -= 2;
    argv += 2;
  }
  const std::string mode = argc >= 3 ? argv[2] : "";
  const bool game_mode = (mode == "huge" || mode == "stall" || mode == "drip" || mode == "slow") && argc == 5;
  auto listing = mode == "list" ? parse_listing(argc, argv) : std::nullopt;
  const bool hello = mode.starts_with("hello-");
  const std::string answers = hello ? mode.substr(6) : mode;
  if (!game_mode && !listing &&
      !((answers == "trickle" || answers == "flood" || answers == "garbage") && argc == 3)) {
    std::fprintf(stderr,
                 "usage: hostile_peer [--listen IP] IDENTITY-DIR [hello-]trickle|flood|garbage\n"
                 "       hostile_peer [--listen IP] IDENTITY-DIR huge|stall|drip|slow GAME-DIR GAME-ID\n"
                 "       hostile_peer [--listen IP] IDENTITY-DIR list GAME VERSION MANY [PATH SIZE]...\n");
    return 2;
  }
  auto identity = quic::load_identity(argv[1]);
  if (!identity) {
    std::fprintf(stderr, "hostile_peer: %s\n", identity.error().chain().c_str());
    return 1;
  }
  const auto listen = proto::SocketAddr::parse(listen_ip + ":0");
  if (!listen) {
    std::fprintf(stderr, "hostile_peer: not an IP address: %s\n", listen_ip.c_str());
    return 2;
  }
  rt::Runtime runtime(2);
  auto server = quic::Server::bind(runtime.executor(), *identity, peer::net::to_endpoint(*listen),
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
  if (game_mode)
    answer = game_script(std::make_shared<const HeldGame>(HeldGame{mode, argv[3], argv[4], addr}));
  if (listing) {
    listing->self = addr;
    answer = list_script(std::make_shared<const Listing>(std::move(*listing)));
  }
  const auto ack = offering_hello_ack(addr);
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
