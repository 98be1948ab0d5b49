// The game directory while the runtime runs: the refusal while busy, the reload with recovery and forced
// publication, the refresh of an unchanged directory.

#include "handlers_support.hpp"
#include "log/capture.hpp"
#include "peer/install/intent.hpp"

namespace vessiq::peer::testing {
namespace {

// Changes the game directory through the handler and reads back which one is in force.
class GameDirTest : public HandlersTest {
 public:
  fs::path current() { return run(handlers::current_game_dir(ctx_)); }
  // Settles so that the reload is finished before the caller looks at files or events. A failed
  // ASSERT here returns only from set(), not from the test.
  void set(const fs::path& path) {
    run(handlers::handle_set_game_dir(ctx_, tx_, path));
    ASSERT_TRUE(settle());
  }
};

TEST_F(GameDirTest, AChangeIsRefusedWhileOperationsRunAndTheSameDirectoryIsRefreshedAnyway) {
  log::ScopedCapture logs;
  make_game("g");
  // Brings the library in line with the disk, so that the later refresh finds nothing to publish.
  load_library();
  run(ctx_.operations->begin_operation(tx_, "g", OperationKind::Downloading));
  run(ctx_.operations->begin_operation(tx_, "h", OperationKind::Installing));
  // Drops the events of the two operations, so that the last check sees only what the directory
  // changes sent.
  take_events();
  set(temp_ / "other");
  EXPECT_EQ(current(), game_dir());
  EXPECT_TRUE(logs->contains_text("Rejecting game directory change to " + (temp_ / "other").string() +
                                  " while operations are active for: "));
  // The order of the active operations is not fixed, so either one is accepted.
  EXPECT_TRUE(logs->contains_text("g, h") || logs->contains_text("h, g"));

  // Another spelling of the current directory. It must be recognised as the same one, and is
  // accepted although both operations still run.
  const auto same = game_dir().string() + "//./";
  set(same);
  EXPECT_EQ(current(), game_dir());
  EXPECT_TRUE(logs->contains(log::Level::Info, "vessiq_peer::handlers",
                             "Game directory " + same + " unchanged; refreshing without recovery"));
  EXPECT_TRUE(take_events().empty());  // nothing changed, nothing published
}

TEST_F(GameDirTest, AChangeRecoversTheNewDirectoryAndPublishesEvenAnEmptyLibrary) {
  log::ScopedCapture logs;
  make_game("g");
  load_library();
  const auto other = temp_ / "other";
  // The staging folder and the Installing intent together look like an install that was cut short.
  // The intent lies in the state directory, not in the game directory, and recovery has to remove
  // the folder.
  fs::create_directories(other / "h" / ".local.installing");
  run(install::write_install_intent(
      state_dir(), "h", install::InstallIntent::make("h", install::InstallIntentState::Installing, {})));
  set(other);
  EXPECT_EQ(current(), other);
  EXPECT_FALSE(fs::exists(other / "h" / ".local.installing"));
  EXPECT_EQ(take_events(), (std::vector<std::string>{"LocalLibraryChanged()"}));
  EXPECT_TRUE(
      logs->contains(log::Level::Info, "vessiq_peer::handlers", "Game directory set to: " + other.string()));
  EXPECT_TRUE(
      logs->contains(log::Level::Info, "vessiq_peer::handlers", "Local game database loaded successfully"));

  set(game_dir());
  // Back in the first directory, g is found again and published, so the switch away did not touch
  // its files.
  EXPECT_EQ(take_events(), (std::vector<std::string>{"LocalLibraryChanged(g)"}));
}

}  // namespace
}  // namespace vessiq::peer::testing
