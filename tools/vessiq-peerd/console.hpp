#pragma once

// The debugging console of vessiq-peerd: commands read as lines from standard input, and every event written
// to the log with its details.
//
// One command per line, words separated by blanks:
//   ListGames | GetPeerCount | GetGame ID | UpdateGame ID | UninstallGame ID | RemoveDownloadedGame ID |
//   CancelDownload ID | SetGameDir PATH | InstallGame ID [PLAYER [LANGUAGE]] |
//   DownloadGameFiles ID [PLAYER [LANGUAGE]]
// DownloadGameFiles carries the file list of the last GotGameFiles event for the game, as the desktop program
// does (an empty list when none came).

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "peer/face/peer.hpp"

namespace vessiq::peerd {

/// The last file list reported per game.
struct FileLists {
  std::mutex mutex;
  std::map<std::string, std::vector<db::GameFileDescription>> lists;
};

/// The command of one line, or none for a line that is no command (the text says why).
std::optional<peer::PeerCommand> parse_command(std::string_view line, FileLists& lists, std::string& problem);

/// Reads standard input on a thread of its own until it ends, sending each command.
void read_commands(peer::CommandSender commands, std::shared_ptr<FileLists> lists);

/// The event's name and details as the log shows them, e.g. "ActiveOperationsChanged g:Downloading".
std::string describe(const peer::PeerEvent& event);

}  // namespace vessiq::peerd
