#pragma once

// Shared pieces of the download tests: peer addresses, file entries, a runtime fixture over a temp game
// directory, and a fake chunk transport whose behaviour is chosen per peer and per chunk.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>

#include "peer/download/chunk.hpp"
#include "peer/download/orchestrator.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "support/record_builders.hpp"
#include "support/temp_dir.hpp"

namespace vessiq::peer::download::testing {

using peer::testing::addr;
using peer::testing::file;
namespace fs = std::filesystem;

inline const SocketAddr kPeerA = addr("10.0.0.1:4000");
inline const SocketAddr kPeerB = addr("10.0.0.2:4000");
inline const SocketAddr kPeerC = addr("10.0.0.3:4000");
inline constexpr std::uint64_t kMiB = 1 << 20;

/// One call of the fake transport for one chunk.
struct FakeCall {
  SocketAddr peer;
  DownloadChunk chunk;
};

/// Decides one chunk's result; may wait, write into the game's folder or fill the sentinel.
using ChunkBehaviour = std::function<rt::Task<Result<void>>(const PeerTransfer&, const DownloadChunk&)>;

/// A chunk transport that never touches the network: each chunk's result comes from `behaviour` (success
/// when none is set). It honours the download's token before and after each chunk, as the real one does,
/// and records every chunk it was handed.
class FakeFetch {
 public:
  ChunkBehaviour behaviour;
  /// When it gives an error, the whole call fails with it before any chunk (a failure of the whole peer).
  std::function<std::optional<Error>(const PeerTransfer&)> whole_peer;

  PeerFetch fetch() {
    return [this](PeerTransfer transfer) { return run(this, std::move(transfer)); };
  }
  std::vector<FakeCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  /// The peers the chunk at (path, offset) was handed to, in order.
  std::vector<SocketAddr> tries(const std::string& path, std::uint64_t offset) const {
    std::vector<SocketAddr> out;
    for (const auto& call : calls()) {
      if (call.chunk.relative_path == path && call.chunk.offset == offset)
        out.push_back(call.peer);
    }
    return out;
  }

 private:
  static rt::Task<Result<std::vector<ChunkOutcome>>> run(FakeFetch* self, PeerTransfer transfer) {
    std::vector<ChunkOutcome> out;
    if (self->whole_peer) {
      if (auto error = self->whole_peer(transfer)) {
        std::lock_guard lock(self->mutex_);
        for (const auto& chunk : transfer.chunks)
          self->calls_.push_back({transfer.peer, chunk});
        co_return fail(std::move(*error));
      }
    }
    for (const auto& chunk : transfer.chunks) {
      if (transfer.cancel.is_cancelled())
        co_return fail(cancelled_error(transfer.game_id));
      {
        std::lock_guard lock(self->mutex_);
        self->calls_.push_back({transfer.peer, chunk});
      }
      Result<void> result;
      if (self->behaviour)
        result = co_await self->behaviour(transfer, chunk);
      if (transfer.cancel.is_cancelled())
        co_return fail(cancelled_error(transfer.game_id));
      out.push_back(ChunkOutcome{chunk, transfer.peer, std::move(result)});
    }
    co_return out;
  }

  mutable std::mutex mutex_;
  std::vector<FakeCall> calls_;
};

/// A runtime and a game directory in a temp folder, with the events of the downloads it runs.
class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() {
    auto channel = rt::unbounded_channel<PeerEvent>();
    tx_.emplace(std::move(channel.first));
    rx_.emplace(std::move(channel.second));
    fs::create_directories(game_dir());
  }

  template <class T>
  T run(rt::Task<T> task) {
    return runtime_.block_on(std::move(task));
  }

  fs::path game_dir() const { return dir_ / "games"; }
  EventSender events() const { return *tx_; }
  /// Every event that has arrived.
  std::vector<PeerEvent> take_events() {
    std::vector<PeerEvent> out;
    while (auto event = rx_->try_recv())
      out.push_back(std::move(*event));
    return out;
  }
  /// Drops the receiving end, so that sends fail with "channel closed".
  void close_events() { rx_.reset(); }

  /// A context for the scheduler alone, with the fake transport.
  ChunkDownloadContext context(std::vector<SocketAddr> peers, FakeFetch& fake, FilePeers file_peers = {}) {
    return ChunkDownloadContext{
        .game_id = "G",
        .game_dir = game_dir(),
        .peers = std::move(peers),
        .file_peers = std::move(file_peers),
        .events = events(),
        .cancel = cancel_,
        .sentinel = nullptr,
        .progress = DownloadProgress::make(0),
        .fetch = fake.fetch(),
    };
  }

  vessiq::testing::TempDir dir_;
  rt::Runtime runtime_{4};
  rt::CancellationToken cancel_;
  std::optional<EventSender> tx_;
  std::optional<EventReceiver> rx_;
};

/// A whole file, read in one call (`read_text` goes byte by byte, which is slow under the sanitizers).
inline std::string slurp(const fs::path& path) {
  std::error_code ec;
  std::string bytes(fs::file_size(path, ec), '\0');
  if (ec)
    return {};
  std::ifstream(path, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

/// The events of one kind, in order.
template <class T>
std::vector<T> events_of(const std::vector<PeerEvent>& events) {
  std::vector<T> out;
  for (const auto& event : events) {
    if (const auto* value = event.get_if<T>())
      out.push_back(*value);
  }
  return out;
}

/// The names of the events, in order.
inline std::vector<std::string> names(const std::vector<PeerEvent>& events) {
  std::vector<std::string> out;
  for (const auto& event : events)
    out.emplace_back(event.name());
  return out;
}

}  // namespace vessiq::peer::download::testing
