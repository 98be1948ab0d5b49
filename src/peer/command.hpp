/*
 * Each request is a struct of its own, and the variant joins them into the one message type that
 * the channel carries. The structs hold their data by value, so a queued command borrows nothing
 * from its sender. A new request needs both a struct and a place in the variant.
 */
#pragma once
#include "peer/internal.hpp"

// Commands from the desktop backend to the peer runtime, on one unbounded channel.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "db/game.hpp"
#include "rt/channel.hpp"

namespace vessiq::peer {

namespace commands {
// Carries no data: the alternative held by the variant is the whole request.
struct ListGames {};
struct GetGame {
  std::string id;
};
struct UpdateGame {
  std::string id;
};
struct DownloadGameFiles {
  std::string id;
  std::vector<db::GameFileDescription> file_descriptions;
  // Unset stays distinct from an empty string.
  std::optional<std::string> player_name;
  std::optional<std::string> language;
};
struct InstallGame {
  std::string id;
  std::optional<std::string> player_name;
  std::optional<std::string> language;
};
struct UninstallGame {
  std::string id;
};
struct RemoveDownloadedGame {
  std::string id;
};
struct CancelDownload {
  std::string id;
};
struct SetGameDir {
  std::filesystem::path path;
};
struct GetPeerCount {};
}  // namespace commands

using PeerCommand =
    std::variant<commands::ListGames, commands::GetGame, commands::UpdateGame, commands::DownloadGameFiles,
                 commands::InstallGame, commands::UninstallGame, commands::RemoveDownloadedGame,
                 commands::CancelDownload, commands::SetGameDir, commands::GetPeerCount>;

using CommandSender = rt::Sender<PeerCommand>;
using CommandReceiver = rt::Receiver<PeerCommand>;

}  // namespace vessiq::peer
