#pragma once

// A UDP relay on loopback between one client and a server that lets the server's datagrams through at a set
// rate, as a token bucket filter on a slower link does: a datagram that finds the queue full is dropped.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/ip/udp.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_udp.hpp"

namespace vessiq::testing {

class ShapedHop {
 public:
  using Endpoint = asio::ip::udp::endpoint;

  /// Shapes what `server` sends to `bytes_per_second`, queueing at most `queue_bytes` (the link's latency
  /// times its rate).
  ShapedHop(Endpoint server, std::uint64_t bytes_per_second, std::size_t queue_bytes)
      : server_(server), rate_(static_cast<double>(bytes_per_second)), queue_limit_(queue_bytes) {
    fd_ = bind_loopback_udp(4 << 20, SOCK_NONBLOCK);
    thread_ = std::thread([this] { forward(); });
  }
  ~ShapedHop() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  ShapedHop(const ShapedHop&) = delete;
  ShapedHop& operator=(const ShapedHop&) = delete;

  Endpoint address() const { return loopback_address(fd_); }
  /// The server's datagrams dropped at the full queue.
  std::size_t dropped() const { return dropped_; }

 private:
  // The bucket holds a little more than the largest datagram, so a pause of the relay's thread does not
  // turn into a burst above the rate.
  static constexpr double kBurst = 70'000;

  void forward() {
    std::vector<char> buf(65'536);
    std::deque<std::string> queue;
    std::size_t queued = 0;
    double tokens = 0;
    auto last = std::chrono::steady_clock::now();
    Endpoint client;
    while (!stop_) {
      const auto now = std::chrono::steady_clock::now();
      tokens = std::min(kBurst, tokens + rate_ * std::chrono::duration<double>(now - last).count());
      last = now;
      while (!queue.empty() && tokens >= static_cast<double>(queue.front().size())) {
        send_to(client, queue.front());
        tokens -= static_cast<double>(queue.front().size());
        queued -= queue.front().size();
        queue.pop_front();
      }
      pollfd ready{fd_, POLLIN, 0};
      ::poll(&ready, 1, 1);
      for (;;) {
        Endpoint from;
        socklen_t len = static_cast<socklen_t>(from.capacity());
        const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, from.data(), &len);
        if (n < 0)
          break;
        from.resize(len);
        std::string datagram(buf.data(), static_cast<std::size_t>(n));
        if (from != server_) {
          client = from;
          send_to(server_, datagram);
        } else if (queued + datagram.size() > queue_limit_) {
          ++dropped_;
        } else {
          queued += datagram.size();
          queue.push_back(std::move(datagram));
        }
      }
    }
  }

  void send_to(const Endpoint& to, const std::string& datagram) {
    ::sendto(fd_, datagram.data(), datagram.size(), 0, to.data(), static_cast<socklen_t>(to.size()));
  }

  const Endpoint server_;
  const double rate_;
  const std::size_t queue_limit_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> dropped_{0};
  std::thread thread_;
};

}  // namespace vessiq::testing
