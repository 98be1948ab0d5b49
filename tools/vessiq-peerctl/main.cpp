// vessiq-peerctl: sends one request to a running peer and prints what comes back.
//
//   vessiq-peerctl [--identity DIR] [--bind IP] ADDR REQUEST-JSON
//
// --bind sends from that local IPv4 address (any by default).
// The answer, every frame of it joined, is printed as the decoded `Response` text; after a file request the
// raw bytes are counted and their SHA-256 printed instead; `Goodbye` and `LibraryDelta` are only sent. Exits
// 0 when the exchange completed, 1 when it failed (a stream that ends without the answer a request expects
// included), 2 on bad usage.

#include <gnutls/crypto.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "log/log.hpp"
#include "peer/face/peer.hpp"
#include "quic/frame.hpp"
#include "quic/tls.hpp"

namespace {

using namespace vessiq;

// SHA-256 over the bytes fed to it, printed in hex.
class Sha256 {
 public:
  Sha256() { gnutls_hash_init(&hash_, GNUTLS_DIG_SHA256); }
  ~Sha256() {
    if (hash_ != nullptr)
      gnutls_hash_deinit(hash_, nullptr);
  }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void feed(std::string_view bytes) { gnutls_hash(hash_, bytes.data(), bytes.size()); }
  std::string hex() {
    unsigned char digest[32];
    gnutls_hash_deinit(hash_, digest);
    hash_ = nullptr;
    std::string out;
    for (const auto b : digest)
      out += fmt::format("{:02x}", b);
    return out;
  }

 private:
  gnutls_hash_hd_t hash_ = nullptr;
};

// A request that is answered by a frame: the answer within the bounds of a file list.
rt::Task<int> ask(peer::net::SharedNetwork network, proto::SocketAddr addr, proto::Request request) {
  const auto bounds = peer::net::file_list_bounds(*network);
  auto answer = co_await peer::net::exchange(std::move(network), addr, std::move(request), bounds);
  if (!answer) {
    std::cerr << "vessiq-peerctl: " << answer.error().chain() << "\n";
    co_return 1;
  }
  std::cout << answer->to_text() << "\n";
  co_return 0;
}

// A request that is only sent.
rt::Task<int> tell(peer::net::SharedNetwork network, proto::SocketAddr addr, proto::Request request) {
  auto sent = co_await peer::net::send_message(std::move(network), addr, std::move(request));
  if (!sent) {
    std::cerr << "vessiq-peerctl: " << sent.error().chain() << "\n";
    co_return 1;
  }
  co_return 0;
}

// A file request: the raw bytes until the end of the stream, counted and hashed.
rt::Task<int> fetch(peer::net::SharedNetwork network, proto::SocketAddr addr, proto::Request request) {
  auto connection = co_await peer::net::connect(*network, addr);
  if (!connection) {
    std::cerr << "vessiq-peerctl: " << connection.error().chain() << "\n";
    co_return 1;
  }
  auto stream = co_await connection->open_bi();
  if (!stream) {
    std::cerr << "vessiq-peerctl: " << stream.error().chain() << "\n";
    co_return 1;
  }
  quic::FrameWriter writer(std::move(stream->send));
  const auto payload = request.encode();
  if (auto sent = co_await writer.send(payload.view()); !sent) {
    std::cerr << "vessiq-peerctl: " << sent.error().chain() << "\n";
    co_return 1;
  }
  (void)co_await writer.close();
  Sha256 hash;
  std::uint64_t count = 0;
  for (;;) {
    auto block = co_await stream->recv.read();
    if (!block) {
      std::cerr << "vessiq-peerctl: " << block.error().chain() << "\n";
      co_return 1;
    }
    if (!*block)
      break;
    hash.feed(**block);
    count += (*block)->size();
  }
  std::cout << count << " bytes, sha256 " << hash.hex() << "\n";
  co_return 0;
}

rt::Task<int> run(peer::net::SharedNetwork network, proto::SocketAddr addr, proto::Request request) {
  using R = proto::Request;
  if (request.is<R::GetGameFileData>() || request.is<R::GetGameFileChunk>())
    co_return co_await fetch(std::move(network), addr, std::move(request));
  if (request.is<R::Goodbye>() || request.is<R::LibraryDelta>())
    co_return co_await tell(std::move(network), addr, std::move(request));
  co_return co_await ask(std::move(network), addr, std::move(request));
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path identity_dir = quic::default_identity_dir();
  std::optional<asio::ip::address_v4> bind;
  int first = 1;
  for (; first + 1 < argc; first += 2) {
    const std::string option = argv[first];
    if (option == "--identity") {
      identity_dir = argv[first + 1];
    } else if (option == "--bind") {
      asio::error_code ec;
      bind = asio::ip::make_address_v4(argv[first + 1], ec);
      if (ec) {
        std::cerr << "vessiq-peerctl: not an IPv4 address: " << argv[first + 1] << "\n";
        return 2;
      }
    } else {
      break;
    }
  }
  if (argc - first != 2) {
    std::cerr << "usage: vessiq-peerctl [--identity DIR] [--bind IP] ADDR REQUEST-JSON\n";
    return 2;
  }
  const auto addr = proto::SocketAddr::parse(argv[first]);
  if (!addr) {
    std::cerr << "vessiq-peerctl: not a socket address: " << argv[first] << "\n";
    return 2;
  }
  auto request = proto::Request::decode(Bytes(std::string(argv[first + 1])));
  if (request.is<proto::Request::Invalid>()) {
    std::cerr << "vessiq-peerctl: not a request: " << request.get<proto::Request::Invalid>().error << "\n";
    return 2;
  }
  auto identity = quic::load_identity(identity_dir);
  if (!identity) {
    std::cerr << "vessiq-peerctl: " << identity.error().chain() << "\n";
    return 1;
  }
  peer::net::Network network{std::move(*identity)};
  if (bind)
    network.client.bind_address = *bind;
  rt::Runtime runtime(2);
  return runtime.block_on(
      run(std::make_shared<const peer::net::Network>(std::move(network)), *addr, std::move(request)));
}
