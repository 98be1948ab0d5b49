#pragma once

// The fixture of the command-handling tests: a peer context over a temporary game and state directory with
// the tar test unpacker, its event channel, a scripted remote peer, and a stand-in for the download.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>

#include "peer/handlers/command_loop.hpp"
#include "peer/handlers/game_dir.hpp"
#include "peer/handlers/local_game.hpp"
#include "peer/handlers/refusals.hpp"
#include "support/install_test_support.hpp"
#include "support/peer_test_support.hpp"
#include "support/record_builders.hpp"

namespace vessiq::peer::testing {

namespace fs = std::filesystem;

/// An event as the traces show it: its name, then its game id or list in brackets.
std::string describe(const PeerEvent& event);

/// A peer that answers every request with one frame of `answer`'s text (no frame when it gives none) and
/// records the requests in the order of a shared sequence.
class AnsweringPeer {
 public:
  using Answer = std::function<std::optional<std::string>(const proto::Request&)>;

  AnsweringPeer(rt::Runtime& runtime, Answer answer, std::shared_ptr<std::atomic<int>> sequence = nullptr);
  ~AnsweringPeer();

  proto::SocketAddr addr() const { return addr_; }
  /// The requests received so far.
  std::vector<proto::Request> requests() const;
  /// The sequence number taken by each request, in arrival order.
  std::vector<int> arrivals() const;

  struct State {
    Answer answer;
    std::shared_ptr<std::atomic<int>> sequence;
    mutable std::mutex mutex;
    std::vector<proto::Request> requests;
    std::vector<int> arrivals;
  };

 private:
  std::shared_ptr<quic::Server> server_;
  std::shared_ptr<State> state_;
  proto::SocketAddr addr_;
};

/// The text of `Response::GetGame` for the game with `files`.
std::string get_game_answer(const std::string& id, std::vector<db::GameFileDescription> files);

/// A stand-in for the download: sends `DownloadGameFilesBegin`, then copies the game's folder from `source`,
/// fails, or waits for the cancellation and clears the game folder, as told. Records what it was given.
struct FakeDownload {
  enum class Mode { Copy, Fail, WaitForCancel };
  Mode mode = Mode::Copy;
  fs::path source;

  struct Call {
    std::string id;
    std::vector<db::GameFileDescription> files;
    std::vector<proto::SocketAddr> peers;
    handlers::FilePeers file_peers;
  };
  std::mutex mutex;
  std::vector<Call> calls;

  handlers::OrchestrateDownload function();
};

/// The install tests' folders and runtime, with a peer context over them.
class HandlersTest : public install_test::InstallTest {
 public:
  HandlersTest();
  ~HandlersTest() override;

  /// A downloaded game in `dir` (the game directory by default): "version.ini" and one tar archive "a0.ovk"
  /// holding "bin/game.exe" and "account_name.txt".
  void make_game(const std::string& id, const fs::path& dir = {}) const;
  /// An installed copy "local" holding "who.txt".
  void make_installed(const std::string& id, const std::string& who) const {
    make_copy(id, "local", who, false);
  }

  /// Lists a peer in the table with the game Ready in `version`, and its file list for it when given.
  void add_peer(const std::string& peer_id, const proto::SocketAddr& addr, const std::string& game,
                std::optional<std::string> version,
                std::optional<std::vector<db::GameFileDescription>> files = std::nullopt);
  /// A peer that answers nothing and records what it is sent (made on first use).
  AnsweringPeer& sink();
  /// Scans and publishes the library as the runtime's start does, then drops the events that it sent.
  void load_library();

  /// Waits until no more than `running` tracked tasks run (twenty seconds at most).
  bool settle(std::size_t running = 0);
  /// The events sent so far, described.
  std::vector<std::string> take_events();
  /// Events until one described as starting with `prefix` has arrived (ten seconds at most).
  std::vector<std::string> wait_for(std::string_view prefix);

  std::shared_ptr<install_test::TarUnpacker> unpacker_ = std::make_shared<install_test::TarUnpacker>();
  FakeDownload fake_;  // outlives every tracked task
  std::pair<EventSender, EventReceiver> channel_ = rt::unbounded_channel<PeerEvent>();
  EventSender& tx_ = channel_.first;
  EventReceiver& rx_ = channel_.second;
  PeerCtx ctx_;
  std::vector<std::string> pending_;  // events read by `wait_for` but not yet taken
  std::unique_ptr<AnsweringPeer> sink_;
};

}  // namespace vessiq::peer::testing
