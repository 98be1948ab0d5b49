#pragma once

// Shared pieces of the transport tests: identities made with scripts/make-identity.sh into a temp folder, a
// runtime, and an echo server.

#include <dirent.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "quic/quic.hpp"
#include "rt/runtime.hpp"
#include "rt/tracker.hpp"
#include "support/temp_dir.hpp"

namespace vessiq::quic::testing {

/// A key and a self-signed certificate for `name`, made by the project's script.
inline Identity make_identity(const vessiq::testing::TempDir& dir, const std::string& folder,
                              const std::string& name = "localhost") {
  const auto path = dir / folder;
  // Built with fmt: g++ 12 warns falsely (-Warray-bounds) on the string sum in the TSan build.
  const std::string command = fmt::format("bash '{}/scripts/make-identity.sh' --force '{}' '{}' >/dev/null",
                                          VESSIQ_SOURCE_DIR, path.string(), name);
  if (std::system(command.c_str()) != 0)
    ADD_FAILURE() << "make-identity.sh failed";
  auto identity = load_identity(path);
  if (!identity)
    ADD_FAILURE() << identity.error().chain();
  return identity ? *identity : Identity{};
}

/// The open file descriptors of this process.
inline int fd_count() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr)
      ++n;
    ::closedir(d);
  }
  return n - 3;  // ".", ".." and the descriptor of the listing itself
}

/// The sockets this process has open, by their inode ("socket:[12345]"), which no later socket reuses while
/// they are open.
inline std::set<std::string> open_sockets() {
  std::set<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec && target.starts_with("socket:"))
      out.insert(target);
  }
  return out;
}

/// The descriptor count once it has held still for 200 ms (sockets close asynchronously); at most 20 s.
inline int settled_fd_count() {
  int count = fd_count();
  for (int i = 0, still = 0; i < 2000 && still < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int now = fd_count();
    still = now == count ? still + 1 : 0;
    count = now;
  }
  return count;
}

/// The descriptor count once it is back at `expected`, or what it is after 20 s (teardown is asynchronous).
inline int fd_count_back_to(int expected) {
  int count = fd_count();
  for (int i = 0; i < 2000 && count != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    count = fd_count();
  }
  return count;
}

inline SocketAddr loopback(const SocketAddr& bound) {
  return SocketAddr(asio::ip::make_address_v4("127.0.0.1"), bound.port());
}

/// Echoes every stream of one connection: reads until the end, writes each block back, then finishes.
inline rt::Task<void> echo_stream(Stream stream) {
  for (;;) {
    auto block = co_await stream.recv.read();
    if (!block || !*block)
      break;
    if (!co_await stream.send.write(std::move(**block)))
      break;
  }
  (void)co_await stream.send.finish();
}

/// Serves every stream of one connection with `serve(stream)`, each in a task of its own.
template <class Serve>
rt::Task<void> serve_streams(Connection connection, Serve serve) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto stream = co_await connection.accept_bi();
    if (!stream)
      co_return;
    rt::spawn(executor, serve(std::move(*stream)));
  }
}

inline rt::Task<void> echo_connection(Connection connection) {
  return serve_streams(std::move(connection), echo_stream);
}

inline rt::Task<void> echo_server(std::shared_ptr<Server> server) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto connection = co_await server->accept();
    if (!connection)
      co_return;
    rt::spawn(executor, echo_connection(std::move(*connection)));
  }
}

class QuicTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new vessiq::testing::TempDir();
    shared_ = new Identity(make_identity(*dir_, "shared"));
  }
  static void TearDownTestSuite() {
    delete shared_;
    delete dir_;
  }

  template <class T>
  T run(rt::Task<T> task) {
    return runtime_.block_on(std::move(task));
  }

  void TearDown() override {
    if (server_)
      server_->close();
  }

  /// Starts a server on 0.0.0.0 with a free port whose connections the test accepts; returns its loopback
  /// address.
  SocketAddr start_server(const Settings& settings) {
    auto server =
        Server::bind(runtime_.executor(), *shared_, SocketAddr(asio::ip::address_v4::any(), 0), settings);
    EXPECT_TRUE(server) << server.error().chain();
    server_ = std::make_shared<Server>(std::move(*server));
    return loopback(server_->local_address());
  }

  /// Starts a server on 0.0.0.0 with a free port that echoes every stream; returns its loopback address.
  SocketAddr start_echo_server(const Settings& settings = server_settings()) {
    const SocketAddr address = start_server(settings);
    rt::spawn(runtime_.executor(), echo_server(server_));
    return address;
  }

  static inline vessiq::testing::TempDir* dir_ = nullptr;
  static inline Identity* shared_ = nullptr;
  rt::Runtime runtime_{4};
  std::shared_ptr<Server> server_;
};

}  // namespace vessiq::quic::testing
