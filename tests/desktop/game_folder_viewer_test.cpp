/*
 * Tests opening a game's folder in the file manager, from the id a page sends to the path the
 * program receives. The id must be a single plain name, belong to the loaded catalogue, and
 * resolve to an existing folder inside the current game directory; each refusal returns false and
 * logs its own warning. A script that writes down its arguments replaces the file manager, so the
 * tests can see what was opened.
 */
#include "desktop/game_folder_viewer.hpp"

#include <gtest/gtest.h>

#include "desktop/desktop_support.hpp"

namespace vessiq::desktop {
namespace {

using log::Level;
using testing::DesktopTest;
using vessiq::testing::read_text;

struct OpenFilesTest : DesktopTest {
  std::filesystem::path record = dir / "opened.txt";

  // Only "orbit-raiders" gets a folder. The refusal test relies on the other catalogue games
  // having none until it creates an entry for them.
  OpenFilesTest() {
    auto opener = dir.write(
        "opener.sh", "#!/bin/sh\n[ \"$1\" = open ] || exit 3\necho \"$2\" >> '" + record.string() + "'\n");
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    app.services->platform.folder_opener = FolderOpener{opener, {"open"}};
    load_catalogue();
    **app.state.game_dir->try_write() = games_dir().string();
    std::filesystem::create_directories(games_dir() / "orbit-raiders");
  }
  bool open(std::string id) { return run(open_game_files(app, std::move(id))); }
  bool warned(const std::string& text) { return capture->contains(Level::Warn, "vessiq_desktop", text); }
};

TEST_F(OpenFilesTest, OpensTheCanonicalGameRoot) {
  EXPECT_TRUE(open("orbit-raiders"));
  // Comparing the whole file shows that the folder was opened once and that the resolved path was
  // passed.
  EXPECT_EQ(read_text(record), std::filesystem::canonical(games_dir() / "orbit-raiders").string() + "\n");
}

TEST_F(OpenFilesTest, RefusesWhatIsNotACatalogueGamesOwnFolder) {
  // Joined to the game directory, the first two ids would name that directory itself, ".." its
  // parent, and "a/b" something deeper than a game's root.
  for (std::string id : {"", ".", "..", "a/b"}) {
    EXPECT_FALSE(open(id));
    EXPECT_TRUE(warned("Ignoring file viewer request for invalid game id: " + id)) << id;
  }
  EXPECT_FALSE(open("quake"));
  EXPECT_TRUE(warned("Ignoring file viewer request for unknown game: quake"));

  EXPECT_FALSE(open("pixel-kart"));
  const auto root = std::filesystem::canonical(games_dir()) / "pixel-kart";
  EXPECT_TRUE(warned("Cannot open files because game root is unavailable: " + root.string()));

  std::filesystem::create_directory(dir / "outside");
  std::filesystem::create_directory_symlink(dir / "outside", games_dir() / "goal-rush");
  EXPECT_FALSE(open("goal-rush"));
  EXPECT_TRUE(warned("Refusing to open file viewer outside game directory: " +
                     std::filesystem::canonical(dir / "outside").string()));
  // A regular file inside the game directory is refused with the same message as a link that leads
  // out of it.
  dir.write("games/solo-quest", "a file");
  EXPECT_FALSE(open("solo-quest"));
  EXPECT_TRUE(warned("Refusing to open file viewer outside game directory: " +
                     std::filesystem::canonical(games_dir() / "solo-quest").string()));

  **app.state.game_dir->try_write() = (dir / "gone").string();
  EXPECT_FALSE(open("orbit-raiders"));
  EXPECT_TRUE(warned("Cannot open files because game directory is unavailable: " + (dir / "gone").string()));
  EXPECT_FALSE(std::filesystem::exists(record));
}

TEST_F(OpenFilesTest, AFailingFileManagerIsAnError) {
  app.services->platform.folder_opener.args = {"show"};  // the opener exits with status 3
  EXPECT_FALSE(open("orbit-raiders"));
  // The error names the program by its file name and the folder by its resolved path.
  EXPECT_TRUE(capture->contains(Level::Error, "vessiq_desktop",
                                "Failed to open file viewer for " +
                                    std::filesystem::canonical(games_dir() / "orbit-raiders").string() +
                                    ": opener.sh exited with status 3"));
  app.services->platform.folder_opener = FolderOpener{};
  EXPECT_FALSE(open("orbit-raiders"));
  EXPECT_TRUE(capture->contains_text("no program to open folders with (gio or xdg-open) is installed"));
}

}  // namespace
}  // namespace vessiq::desktop
