// One rule for a backslash inside a name, across the three places that meet one: a name that holds a
// backslash cannot exist on a Windows peer, so it is no part of a game. The listing leaves it out, a peer's
// request reads every backslash as a separator (so it never reaches such a file), and a change to it concerns
// no game.

#include <gtest/gtest.h>

#include "log/capture.hpp"
#include "peer/library/changed_game.hpp"
#include "peer/library/listing.hpp"
#include "support/peer_test_support.hpp"

namespace vessiq::peer {
namespace {

using Request = proto::Request;

class BackslashNames : public rt::RtTest {
 protected:
  void SetUp() override {
    peer_ = std::make_unique<testing::TestPeer>(runtime_, "aaaa", std::set<std::string>{"G", "K\\L"});
    peer_->dir.write("games/G/version.ini", "20240101");
    peer_->dir.write("games/G/a\\b", "backslash name");
    peer_->dir.write("games/G/c/d", "nested");
    peer_->dir.write("games/K\\L/version.ini", "20240101");
    peer_->dir.write("games/K\\L/x", "in a backslash folder");
  }
  void TearDown() override { peer_.reset(); }

  // Whether the game's listing holds `path`.
  bool listed(const std::string& game, const std::string& path) const {
    const auto files = library::list_game_files_blocking(game, peer_->game_dir());
    return files && std::ranges::any_of(*files, [&](const auto& f) { return f.relative_path == path; });
  }
  std::string served(const std::string& game, const std::string& path) {
    return run(testing::raw_exchange(peer_->addr, Request{Request::GetGameFileData{{game, path, false, 0}}}))
        .bytes;
  }

  std::unique_ptr<testing::TestPeer> peer_;
};

TEST_F(BackslashNames, ListingServingAndWatcherAgree) {
  struct Case {
    const char* on_disk;  // below the game directory
    std::string game;
    bool listed;
    std::string request;
    std::string served;
    const char* changed;  // the path that the watcher of the game folders reports for a change to it
    std::optional<std::string> changed_game;
  };
  const Case cases[] = {
      // A file named "a\b": not listed; a request for "G/a\b" means G/a/b, which does not exist.
      {"G/a\\b", "G", false, "G/a\\b", "", "G/a\\b", std::nullopt},
      // An ordinary nested file: listed with "/", served for either separator, its folder's change is G's.
      {"G/c/d", "G", true, "G\\c\\d", "nested", "G/c", "G"},
      // A game folder named "K\L": no game at all.
      {"K\\L/x", "K\\L", false, "K\\L/x", "", "K\\L/x", std::nullopt},
  };
  log::ScopedCapture capture;  // the refused requests log at INFO and ERROR
  for (const auto& c : cases) {
    SCOPED_TRACE(c.on_disk);
    EXPECT_EQ(listed(c.game, c.on_disk), c.listed);
    EXPECT_EQ(served(c.game, c.request), c.served);
    EXPECT_EQ(library::changed_game_id((peer_->game_dir() / c.changed).string(), peer_->game_dir().string()),
              c.changed_game);
  }
}

}  // namespace
}  // namespace vessiq::peer
