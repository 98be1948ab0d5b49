#pragma once
#include "peer/internal.hpp"

// Events from the peer runtime to its listener (the desktop backend), on one unbounded channel, and the
// emitters that build them from shared runtime state.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/game.hpp"
#include "peer/operations.hpp"
#include "peer/peer_db.hpp"
#include "proto/socket_addr.hpp"

namespace vessiq::peer {

/// A component of the peer runtime; its text form is the variant's name.
enum class RuntimeComponent : std::uint8_t { CommandLoop = 0, QuicServer, Discovery, Liveness, LocalMonitor };
std::string_view component_name(RuntimeComponent component);

enum class InstallOperation : std::uint8_t { Installing = 0, Updating };
std::string_view install_operation_name(InstallOperation operation);

namespace events {
using proto::SocketAddr;
struct LocalPeerReady {
  std::string peer_id;
  SocketAddr addr;
};
struct ListGames {
  std::vector<db::Game> games;
};
struct GotGameFiles {
  std::string id;
  std::vector<db::GameFileDescription> file_descriptions;
};
struct DownloadGameFilesBegin {
  std::string id;
};
struct DownloadGameFileChunkFinished {
  std::string id;
  std::string relative_path;
  std::uint64_t offset;
  std::uint64_t length;
  SocketAddr peer_addr;
};
struct DownloadGameFilesProgress {
  std::string id;
  std::uint64_t downloaded_bytes;
  std::uint64_t total_bytes;
  std::uint64_t bytes_per_second;
  std::uint64_t active_peer_count;
};
struct DownloadGameFilesFinished {
  std::string id;
};
struct DownloadGameFilesFailed {
  std::string id;
};
struct DownloadGameFilesAllPeersGone {
  std::string id;
};
struct InstallGameBegin {
  std::string id;
  InstallOperation operation;
};
struct InstallGameFinished {
  std::string id;
};
struct InstallGameFailed {
  std::string id;
  std::string reason{};  // why the work failed, for the user; empty when not known
};
struct UninstallGameBegin {
  std::string id;
};
struct UninstallGameFinished {
  std::string id;
};
struct UninstallGameFailed {
  std::string id;
  std::string reason{};  // why the work failed, for the user; empty when not known
};
struct RemoveDownloadedGameBegin {
  std::string id;
};
struct RemoveDownloadedGameFinished {
  std::string id;
};
struct RemoveDownloadedGameFailed {
  std::string id;
  std::string reason{};  // why the work failed, for the user; empty when not known
};
struct NoPeersHaveGame {
  std::string id;
};
struct PeerConnected {
  SocketAddr addr;
};
struct PeerDisconnected {
  SocketAddr addr;
};
struct PeerDiscovered {
  SocketAddr addr;
};
struct PeerLost {
  SocketAddr addr;
};
struct PeerCountUpdated {
  std::uint64_t count;
};
struct LocalLibraryChanged {
  std::vector<db::Game> games;
};
struct ActiveOperationsChanged {
  std::vector<ActiveOperation> operations;
};
struct RuntimeFailed {
  RuntimeComponent component;
  std::string error;
};
}  // namespace events

/// The 27 events, in their fixed index order.
struct PeerEvent {
  using Variant = std::variant<
      events::LocalPeerReady, events::ListGames, events::GotGameFiles, events::DownloadGameFilesBegin,
      events::DownloadGameFileChunkFinished, events::DownloadGameFilesProgress,
      events::DownloadGameFilesFinished, events::DownloadGameFilesFailed,
      events::DownloadGameFilesAllPeersGone, events::InstallGameBegin, events::InstallGameFinished,
      events::InstallGameFailed, events::UninstallGameBegin, events::UninstallGameFinished,
      events::UninstallGameFailed, events::RemoveDownloadedGameBegin, events::RemoveDownloadedGameFinished,
      events::RemoveDownloadedGameFailed, events::NoPeersHaveGame, events::PeerConnected,
      events::PeerDisconnected, events::PeerDiscovered, events::PeerLost, events::PeerCountUpdated,
      events::LocalLibraryChanged, events::ActiveOperationsChanged, events::RuntimeFailed>;

  template <class T>
  PeerEvent(T value)
      : value(std::move(value)) {}  // NOLINT(google-explicit-constructor): events convert implicitly

  /// The variant's name, as logs show it.
  std::string_view name() const;
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }

  Variant value;
};

using EventReceiver = rt::Receiver<PeerEvent>;

/// Puts an event on the channel; when the receiver is gone logs "Failed to send {} event: channel closed" and
/// drops it.
void emit_event(const EventSender& tx, PeerEvent event);
/// Sends the snapshot of a map the caller holds locked, sorted by game id.
void emit_active_operations(const EventSender& tx, const ActiveOperationsMap& operations);
/// Sends `ListGames` with one `Game` per game that any peer lists, sorted by name.
rt::Task<void> emit_peer_game_list(SharedPeerDb peer_db, EventSender tx);
/// The game list of `emit_peer_game_list`, built from a table the caller holds locked.
std::vector<db::Game> peer_game_list(const PeerDb& peer_db);
rt::Task<void> emit_peer_count(SharedPeerDb peer_db, EventSender tx);
rt::Task<void> emit_peer_discovered(EventSender tx, SharedPeerDb peer_db, proto::SocketAddr addr);
rt::Task<void> emit_peer_lost(EventSender tx, SharedPeerDb peer_db, proto::SocketAddr addr);

}  // namespace vessiq::peer
