// idle_client: a client that holds as many connections to a serving peer as it can and uses none of them.
//
//   idle_client IDENTITY-DIR ADDR SECONDS FIRST-IP ADDRESSES SLOTS
//
// For SECONDS it keeps SLOTS connections to ADDR (ip:port) from each of ADDRESSES local addresses counted up
// from FIRST-IP, each with keep-alive on and never a stream. A connection that is refused or that the server
// closes is made again after a short pause. Twice a second it prints
//   idle client: holding H, made M, refused R, replaced P, closed without a stream S
// (P and S count the server's closes by the reason it gave), then exits 0.

#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "quic/quic.hpp"
#include "quic/tls.hpp"
#include "rt/race.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"

namespace {

using namespace vessiq;
using Clock = std::chrono::steady_clock;

constexpr auto kPause = std::chrono::milliseconds(500);

struct Plan {
  quic::Identity identity;
  quic::SocketAddr address;
  Clock::time_point until;
};

struct Tally {
  std::atomic<unsigned> holding{0}, made{0}, refused{0}, replaced{0}, streamless{0};
};

rt::Duration left(const Plan& plan) {
  return std::chrono::duration_cast<rt::Duration>(std::max(plan.until - Clock::now(), Clock::duration(0)));
}

// Counts why the server closed a connection, by the reason it sent.
void count_close(const Error& reason, Tally& tally) {
  const std::string text = reason.chain();
  if (text.find("replaced by a newer connection") != std::string::npos)
    ++tally.replaced;
  else if (text.find("no stream for") != std::string::npos)
    ++tally.streamless;
}

// One connection slot from `local`: connects, holds the connection unused until it ends, and starts again.
rt::Task<void> hold_slot(std::shared_ptr<const Plan> plan, asio::ip::address_v4 local, Tally& tally) {
  quic::Settings settings = quic::client_settings();
  settings.bind_address = local;
  settings.handshake_timeout = std::chrono::seconds(2);
  while (Clock::now() < plan->until) {
    auto connection = co_await quic::connect_peer(plan->identity, plan->address, settings);
    if (!connection) {
      ++tally.refused;
      co_await rt::sleep(std::min(left(*plan), rt::Duration(kPause)));
      continue;
    }
    ++tally.made;
    ++tally.holding;
    (void)connection->set_keep_alive(true);
    auto ended = co_await rt::race(rt::sleep(left(*plan)), connection->closed());
    --tally.holding;
    if (ended.index() == 1)
      count_close(std::get<1>(ended), tally);
    connection->close();
    co_await rt::sleep(std::min(left(*plan), rt::Duration(kPause)));
  }
}

void report(const Tally& tally) {
  std::cout << "idle client: holding " << tally.holding << ", made " << tally.made << ", refused "
            << tally.refused << ", replaced " << tally.replaced << ", closed without a stream "
            << tally.streamless << std::endl;
}

rt::Task<void> report_until(std::shared_ptr<const Plan> plan, const Tally& tally) {
  while (Clock::now() < plan->until) {
    co_await rt::sleep(std::min(left(*plan), rt::Duration(std::chrono::milliseconds(500))));
    report(tally);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::cerr << "usage: idle_client IDENTITY-DIR ADDR SECONDS FIRST-IP ADDRESSES SLOTS\n";
    return 2;
  }
  auto identity = quic::load_identity(argv[1]);
  if (!identity) {
    std::cerr << "idle_client: " << identity.error().chain() << "\n";
    return 2;
  }
  const std::string addr = argv[2];
  const auto colon = addr.rfind(':');
  auto plan = std::make_shared<Plan>();
  plan->identity = *identity;
  plan->address = quic::SocketAddr(asio::ip::make_address_v4(addr.substr(0, colon)),
                                   static_cast<unsigned short>(std::stoi(addr.substr(colon + 1))));
  plan->until = Clock::now() + std::chrono::seconds(std::stoi(argv[3]));
  const auto first = asio::ip::make_address_v4(argv[4]).to_uint();
  const unsigned addresses = static_cast<unsigned>(std::stoi(argv[5]));
  const unsigned slots = static_cast<unsigned>(std::stoi(argv[6]));

  Tally tally;
  rt::Runtime runtime(2);
  runtime.block_on([](std::shared_ptr<const Plan> plan, std::uint32_t first, unsigned addresses,
                      unsigned slots, Tally& tally) -> rt::Task<void> {
    std::vector<rt::Task<void>> tasks;
    for (unsigned a = 0; a < addresses; ++a) {
      for (unsigned s = 0; s < slots; ++s)
        tasks.push_back(hold_slot(plan, asio::ip::address_v4(first + a), tally));
    }
    tasks.push_back(report_until(plan, tally));
    (void)co_await rt::join_all(std::move(tasks));
  }(plan, first, addresses, slots, tally));
  report(tally);
  return 0;
}
