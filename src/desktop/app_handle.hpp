#pragma once

// The running application as the backend reaches it: the managed state, the event sender, the windows (one
// emit to all), the shell's folders, the asynchronous runtime and the platform layers. `run` builds it over
// the shell; tests build it over a recording emitter and temporary folders. Copies share one application.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "desktop/elevated_launch.hpp"
#include "desktop/folder_opener.hpp"
#include "desktop/launching_games.hpp"
#include "desktop/state.hpp"
#include "json/value.hpp"
#include "peer/face/peer.hpp"
#include "platform/process.hpp"
#include "rt/runtime.hpp"
#include "util/error.hpp"

namespace vessiq::desktop {

namespace fs = std::filesystem;

/// Hands one event to every window of the application; an error carries the shell's text.
using Emitter = std::function<Result<void>(const std::string& event, json::Value payload)>;

/// How a peer runtime is made when a game folder is chosen: the peers' shared TLS identity (read when the
/// runtime starts, so a missing one is reported then and retried) and the runtime's parts.
struct PeerSystem {
  std::function<Result<std::shared_ptr<const peer::net::Network>>()> network;
  std::function<peer::RuntimeParts()> parts;
};

/// The time the extraction program gets for one archive: `base` and `per_mib` for every MiB, begun, of the
/// archive and the archives beside it (the first volume of a set extracts the whole set).
struct ExtractionTime {
  std::chrono::milliseconds base = std::chrono::minutes(1);
  std::chrono::milliseconds per_mib = std::chrono::seconds(1);

  std::chrono::milliseconds for_size(std::uint64_t bytes) const {
    constexpr std::uint64_t kMib = 1 << 20;
    return base + per_mib * static_cast<std::int64_t>((bytes + kMib - 1) / kMib);
  }
};

/// The platform layers of the commands.
struct Platform {
  ElevatedLauncher elevated = ElevatedLauncher::system_default();
  FolderOpener folder_opener = FolderOpener::system_default();
  /// How much of the extraction program's output an extraction log entry keeps.
  platform::CaptureLimit unrar_output;
  ExtractionTime unrar_time;
  /// How long a Play keeps its game after the start script was spawned: the time a game takes to show, so
  /// that a double click starts one copy.
  std::chrono::milliseconds start_hold = std::chrono::seconds(5);
};

/// Keeps the writes of "unpack-logs.json" apart and the file from going back to an older list: each list
/// copy gets a number under the list's lock, and a copy older than the one on disk is not written.
struct UnpackLogFile {
  std::atomic<std::uint64_t> next_copy{0};
  std::mutex mutex;
  std::uint64_t written_copy = 0;
};

struct AppServices {
  Emitter emit;
  std::function<Result<fs::path>()> app_data_dir;  // the application's data folder (the state directory)
  std::function<Result<fs::path>()> resource_dir;  // "game.db", "assets/" and the "unrar" program
  rt::Executor executor;
  Platform platform;
  PeerSystem peer_system;
  std::shared_ptr<UnpackLogFile> unpack_log_file = std::make_shared<UnpackLogFile>();
  std::shared_ptr<LaunchingGames> launching = std::make_shared<LaunchingGames>();
};

struct AppHandle {
  VessiqState state;
  PeerEventTx events;
  std::shared_ptr<AppServices> services;

  /// Emits to every window.
  Result<void> emit(const std::string& event, json::Value payload) const {
    return services->emit(event, std::move(payload));
  }
};

/// Runs a task to its end on `executor` from a thread that is not one of the runtime's.
template <class T>
T block_on(const rt::Executor& executor, rt::Task<T> task) {
  return asio::co_spawn(executor, std::move(task), asio::use_future).get();
}

}  // namespace vessiq::desktop
