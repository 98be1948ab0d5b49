/*
 * Turns lines of standard input into peer commands, and peer events into one line of text each. A
 * detached thread collects input, cuts it at newlines, parses each line and passes the command to
 * the sender it was given. The file lists are shared with their other holders, so they are read
 * under their mutex when a download command is built. Describing an event uses none of that state.
 */
#include "console.hpp"

#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <thread>

#include "log/log.hpp"

namespace vessiq::peerd {

namespace {

using namespace vessiq::peer;

constexpr std::string_view kTarget = "vessiq_peerd";

// Splits at whitespace with no quoting, so an argument cannot hold a space: "SetGameDir /a b"
// gives three words and is refused.
std::vector<std::string> words(std::string_view line) {
  std::istringstream in{std::string(line)};
  std::vector<std::string> out;
  for (std::string word; in >> word;)
    out.push_back(std::move(word));
  return out;
}

std::optional<std::string> word(const std::vector<std::string>& w, std::size_t i) {
  return i < w.size() ? std::optional(w[i]) : std::nullopt;
}

// Each game brings its own leading space, so the result can follow an event name directly: ids a
// and b with 2 and 0 peers give " a/2 b/0", and an empty list adds nothing.
std::string game_list(const std::vector<db::Game>& games, bool with_peers) {
  std::string out;
  for (const auto& game : games)
    out += " " + game.id + (with_peers ? "/" + std::to_string(game.peer_count) : "");
  return out;
}

// The one game id that most events carry.
template <class Event>
concept HasId = requires(const Event& e) {
  e.id;
};

}  // namespace

// Verb and word count must both match, case included; anything else falls through to the end,
// where `problem` is set.
std::optional<PeerCommand> parse_command(std::string_view line, FileLists& lists, std::string& problem) {
  const auto w = words(line);
  if (w.empty()) {
    problem = "empty line";
    return std::nullopt;
  }
  const std::string& verb = w[0];
  if (verb == "ListGames" && w.size() == 1)
    return commands::ListGames{};
  if (verb == "GetPeerCount" && w.size() == 1)
    return commands::GetPeerCount{};
  if (w.size() == 2) {
    if (verb == "GetGame")
      return commands::GetGame{w[1]};
    if (verb == "UpdateGame")
      return commands::UpdateGame{w[1]};
    if (verb == "UninstallGame")
      return commands::UninstallGame{w[1]};
    if (verb == "RemoveDownloadedGame")
      return commands::RemoveDownloadedGame{w[1]};
    if (verb == "CancelDownload")
      return commands::CancelDownload{w[1]};
    if (verb == "SetGameDir")
      return commands::SetGameDir{w[1]};
  }
  if (w.size() >= 2 && w.size() <= 4) {
    if (verb == "InstallGame")
      return commands::InstallGame{w[1], word(w, 2), word(w, 3)};
    if (verb == "DownloadGameFiles") {
      std::vector<db::GameFileDescription> files;
      {
        // The lock covers only the lookup and the copy, so the command owns its files. A game
        // without a list still yields a command, with no files.
        std::lock_guard lock(lists.mutex);
        if (const auto it = lists.lists.find(w[1]); it != lists.lists.end())
          files = it->second;
      }
      return commands::DownloadGameFiles{w[1], std::move(files), word(w, 2), word(w, 3)};
    }
  }
  problem = "not a command: " + std::string(line);
  return std::nullopt;
}

// Returns at once. The thread owns the sender and a share of the lists, and ends at end of input,
// on a read error or when a send is refused.
void read_commands(CommandSender commands, std::shared_ptr<FileLists> lists) {
  std::thread([commands = std::move(commands), lists = std::move(lists)] {
    std::string pending;
    char buffer[4096];
    for (;;) {
      const auto n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return;
      // A read can stop in the middle of a line: "GetGa" stays here until "me x" and its newline
      // arrive. One read can also complete several lines.
      pending.append(buffer, static_cast<std::size_t>(n));
      for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        std::string problem;
        if (auto command = parse_command(line, *lists, problem)) {
          log::info(kTarget, "Command {}", line);
          if (!commands.send(std::move(*command)))
            return;
        } else if (!words(line).empty()) {
          log::warn(kTarget, "Ignoring input line: {}", problem);
        }
      }
    }
  }).detach();
}

std::string describe(const PeerEvent& event) {
  std::string out(event.name());
  std::visit(
      [&out](const auto& e) {
        using Event = std::decay_t<decltype(e)>;
        // The first match wins, so events that print more than their id must come before the HasId
        // branch. An event that fits no branch is shown by name alone.
        if constexpr (std::is_same_v<Event, events::ListGames>) {
          out += game_list(e.games, true);
        } else if constexpr (std::is_same_v<Event, events::LocalLibraryChanged>) {
          out += game_list(e.games, false);
        } else if constexpr (std::is_same_v<Event, events::ActiveOperationsChanged>) {
          for (const auto& op : e.operations)
            out += " " + op.id + ":" + std::string(operation_kind_name(op.operation));
        } else if constexpr (std::is_same_v<Event, events::DownloadGameFilesProgress>) {
          out += " " + e.id + " " + std::to_string(e.downloaded_bytes) + "/" + std::to_string(e.total_bytes);
        } else if constexpr (std::is_same_v<Event, events::DownloadGameFileChunkFinished>) {
          out += " " + e.id + " " + e.relative_path + " " + e.peer_addr.to_string();
        } else if constexpr (std::is_same_v<Event, events::GotGameFiles>) {
          out += " " + e.id + " " + std::to_string(e.file_descriptions.size()) + " files";
        } else if constexpr (HasId<Event>) {
          out += " " + e.id;
        } else if constexpr (requires { e.addr; }) {
          out += " " + e.addr.to_string();
        } else if constexpr (std::is_same_v<Event, events::PeerCountUpdated>) {
          out += " " + std::to_string(e.count);
        } else if constexpr (std::is_same_v<Event, events::RuntimeFailed>) {
          out += " " + std::string(component_name(e.component)) + ": " + e.error;
        }
      },
      event.value);
  return out;
}

}  // namespace vessiq::peerd
