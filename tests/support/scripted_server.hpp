#pragma once

// A QUIC server that answers every stream by a script: stand-ins for misbehaving peers, in tests and in the
// `hostile_peer` program. No test framework here.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "quic/frame.hpp"
#include "quic/quic.hpp"
#include "rt/cancel.hpp"
#include "rt/race.hpp"
#include "rt/time.hpp"
#include "rt/tracker.hpp"

namespace vessiq::peer::testing {

/// What a scripted peer does on one stream, given the stream's send half and the request frame it read.
using StreamScript = std::function<rt::Task<void>(quic::SendStream send, Bytes request)>;
using RequestCount = std::shared_ptr<std::atomic<int>>;

namespace detail {

inline rt::Task<void> until_stopped(rt::CancellationToken stop, rt::Task<void> task) {
  co_await rt::race(stop.cancelled(), std::move(task));
}

inline rt::Task<void> serve_stream(quic::Stream stream, StreamScript script, RequestCount requests) {
  quic::FrameReader reader(std::move(stream.recv));
  auto frame = co_await reader.next();
  if (!frame || !*frame)
    co_return;
  ++*requests;
  co_await script(std::move(stream.send), std::move(**frame));
}

inline rt::Task<void> serve_connection(quic::Connection connection, rt::CancellationToken stop,
                                       rt::TaskTracker tracker, StreamScript script, RequestCount requests) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto next = co_await rt::race(stop.cancelled(), connection.accept_bi());
    if (next.index() == 0 || !std::get<1>(next))
      co_return;
    tracker.spawn(executor,
                  until_stopped(stop, serve_stream(std::move(*std::get<1>(next)), script, requests)));
  }
}

}  // namespace detail

/// Accepts connections until `stop` and serves each stream by `script`; every task goes through `tracker`.
inline rt::Task<void> serve_scripted(std::shared_ptr<quic::Server> server, rt::CancellationToken stop,
                                     rt::TaskTracker tracker, StreamScript script, RequestCount requests) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto next = co_await rt::race(stop.cancelled(), server->accept());
    if (next.index() == 0 || !std::get<1>(next))
      co_return;
    tracker.spawn(executor,
                  detail::serve_connection(std::move(*std::get<1>(next)), stop, tracker, script, requests));
  }
}

/// Frames of 8 MiB, one after the other, until the reader goes away.
inline rt::Task<void> flood(quic::SendStream send, Bytes) {
  const auto frame = quic::encode_frame(std::string(quic::kMaxFrameLen, 'x')).value();
  while (co_await send.write(frame))
    ;
}

/// A frame announced whole, then one byte per `period`, for as long as the reader stays.
inline StreamScript trickle(std::chrono::milliseconds period) {
  return [period](quic::SendStream send, Bytes) -> rt::Task<void> {
    (void)co_await send.write(std::string("\x00\x80\x00\x00", 4));
    while (co_await send.write(std::string("x")))
      co_await rt::sleep(period);
  };
}

}  // namespace vessiq::peer::testing
