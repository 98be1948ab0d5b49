#include "peer/net/network.hpp"

#include "log/log.hpp"
#include "quic/frame.hpp"
#include "rt/race.hpp"

namespace vessiq::peer::net {

quic::SocketAddr to_endpoint(const proto::SocketAddr& addr) {
  if (addr.family == proto::SocketAddr::Family::V4) {
    asio::ip::address_v4::bytes_type bytes{};
    std::copy_n(addr.ip.begin(), 4, bytes.begin());
    return {asio::ip::address_v4(bytes), addr.port};
  }
  asio::ip::address_v6::bytes_type bytes{};
  std::copy_n(addr.ip.begin(), 16, bytes.begin());
  return {asio::ip::address_v6(bytes, addr.scope_id), addr.port};
}

proto::SocketAddr from_endpoint(const quic::SocketAddr& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v4())
    return proto::SocketAddr::v4(address.to_v4().to_bytes(), endpoint.port());
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) {
    return proto::SocketAddr::v4(asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes(),
                                 endpoint.port());
  }
  return proto::SocketAddr::v6(v6.to_bytes(), endpoint.port(), static_cast<std::uint32_t>(v6.scope_id()));
}

rt::Task<Result<quic::Connection>> connect(const Network& network, const proto::SocketAddr& addr) {
  co_return co_await quic::connect_peer(network.identity, to_endpoint(addr), network.client);
}

rt::Task<Result<void>> send_message(SharedNetwork network, proto::SocketAddr addr, proto::Request request) {
  VESSIQ_CO_TRY_ASSIGN(auto connection, co_await connect(*network, addr));
  VESSIQ_CO_TRY_ASSIGN(auto stream, co_await connection.open_bi());
  { auto unread = std::move(stream.recv); }
  quic::FrameWriter writer(std::move(stream.send));
  const Bytes payload = request.encode();
  VESSIQ_CO_TRY(co_await writer.send(payload.view()));
  (void)co_await writer.close();  // delivered once written; a failed finish changes nothing
  co_return Result<void>{};
}

rt::Task<void> send_goodbye(SharedNetwork network, std::string peer_id, proto::SocketAddr addr,
                            std::chrono::nanoseconds limit) {
  constexpr std::string_view kTarget = "vessiq_peer::startup";
  proto::Request goodbye = proto::Request::Goodbye{std::move(peer_id)};
  auto sent = co_await rt::timeout(limit, send_message(std::move(network), addr, std::move(goodbye)));
  if (!sent) {
    log::warn(kTarget, "Timed out sending Goodbye to {}", addr.to_string());
  } else if (!*sent) {
    log::warn(kTarget, "Failed to send Goodbye to {}: {}", addr.to_string(), sent->error());
  }
}

rt::Task<Result<proto::Response>> exchange(SharedNetwork network, proto::SocketAddr addr,
                                           proto::Request request) {
  VESSIQ_CO_TRY_ASSIGN(auto connection, co_await connect(*network, addr));
  VESSIQ_CO_TRY_ASSIGN(auto stream, co_await connection.open_bi());
  quic::FrameWriter writer(std::move(stream.send));
  const Bytes payload = request.encode();
  VESSIQ_CO_TRY(co_await writer.send(payload.view()));
  (void)co_await writer.close();
  quic::FrameReader reader(std::move(stream.recv));
  auto joined = co_await quic::read_all_frames_joined(reader);
  co_return proto::Response::decode(Bytes(std::move(joined.bytes)));
}

rt::Task<Result<proto::HelloAck>> exchange_hello(SharedNetwork network, proto::SocketAddr addr,
                                                 proto::Hello hello) {
  proto::Request request = proto::Request::Hello{std::move(hello)};
  VESSIQ_CO_TRY_ASSIGN(auto response, co_await exchange(std::move(network), addr, std::move(request)));
  if (const auto* ack = std::get_if<proto::Response::HelloAck>(&response.value))
    co_return ack->ack;
  co_return fail("Unexpected response from peer {}: {}", addr.to_string(), response.to_text());
}

}  // namespace vessiq::peer::net
