/*
 * Checks the Base64 encoder, the thumbnails that are returned as data URLs, and the opening of a
 * game's folder in a file manager. Thumbnail tests read pictures from `assets` below the resource
 * folder, either the demo one or a temporary one given to `make_app`. For the folder tests a shell
 * script stands in for the file manager and appends each path it receives to `opened.txt`, so the
 * absence of that file proves that nothing was launched.
 */
#include "desktop/game_files.hpp"

#include <gtest/gtest.h>

#include "desktop/desktop_support.hpp"

namespace vessiq::desktop {
namespace {

using log::Level;
using testing::DesktopTest;
using vessiq::testing::read_text;

TEST(Base64, StandardAlphabetWithPadding) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {"abcd", "YWJjZA=="}};
  for (const auto& [in, out] : cases)
    EXPECT_EQ(base64_encode(std::string(in.data(), in.size())), out);
  // The explicit length keeps the zero byte. The first three bytes form a full group, `//79`; the
  // remaining zero gives `AA==`. Bytes above 0x7f would come out wrong if they were sign-extended.
  EXPECT_EQ(base64_encode(std::string("\xff\xfe\xfd\x00", 4)), "//79AA==");
}

using ThumbnailTest = DesktopTest;

TEST_F(ThumbnailTest, PicturesComeAsDataUrlsAndOnlyForPlainIds) {
  auto url = run(get_game_thumbnail(app, "orbit-raiders"));
  ASSERT_TRUE(url) << url.error().chain();
  EXPECT_EQ(*url, "data:image/jpeg;base64," +
                      base64_encode(read_text(testing::demo_resources() / "assets/orbit-raiders.jpg")));
  // `/9j/` encodes ff d8 ff, the bytes that begin a JPEG file, so this is a real picture.
  EXPECT_TRUE(url->starts_with("data:image/jpeg;base64,/9j/"));

  vessiq::testing::TempDir resources;
  resources.write("assets/empty.jpg", "");
  resources.write("assets/one.jpg", "x");
  // This file exists one level above `assets`, so the refusal of "../secret" below cannot be
  // explained by a missing file.
  resources.write("secret.jpg", "secret");
  resources.write("assets/sub/.jpg", "nested");
  app = make_app(resources.path());
  EXPECT_EQ(run(get_game_thumbnail(app, "empty")).value(), "data:image/jpeg;base64,");
  EXPECT_EQ(run(get_game_thumbnail(app, "one")).value(), "data:image/jpeg;base64,eA==");
  // A well-formed id without a picture reports the system's error, not an invalid id.
  auto missing = run(get_game_thumbnail(app, "missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain(), "No such file or directory");
  // The length 5 keeps the zero byte and the `x` after it; cut at the zero, the id would be "one",
  // which has a picture. The drive and backslash forms are refused too, although this system
  // allows them in file names.
  for (const std::string& id :
       std::vector<std::string>{"../secret", "..", "/etc/passwd", "assets/../../secret", "",
                                std::string("one\0x", 5), "C:one", "\\\\srv\\x"}) {
    auto refused = run(get_game_thumbnail(app, id));
    EXPECT_FALSE(refused) << id;
    EXPECT_TRUE(refused.error().message().starts_with("invalid game id for a thumbnail")) << id;
  }
  // The returned error is the only report: neither the missing picture nor a refused id is logged.
  EXPECT_TRUE(capture->records().empty());
}

struct OpenFilesTest : DesktopTest {
  std::filesystem::path record = dir / "opened.txt";

  // The script exits with 3 unless its first argument is `open`, so a run that succeeds also
  // proves that the configured arguments come before the path. It is executed directly and
  // therefore needs the execute permission.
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
  EXPECT_EQ(read_text(record), std::filesystem::canonical(games_dir() / "orbit-raiders").string() + "\n");
}

TEST_F(OpenFilesTest, RefusesWhatIsNotACatalogueGamesOwnFolder) {
  for (std::string id : {"", ".", "..", "a/b"}) {
    EXPECT_FALSE(open(id));
    EXPECT_TRUE(warned("Ignoring file viewer request for invalid game id: " + id)) << id;
  }
  EXPECT_FALSE(open("quake"));
  EXPECT_TRUE(warned("Ignoring file viewer request for unknown game: quake"));

  EXPECT_FALSE(open("pixel-kart"));
  // The game's own folder does not exist, and `canonical` would throw on it, so only the parent is
  // resolved.
  const auto root = std::filesystem::canonical(games_dir()) / "pixel-kart";
  EXPECT_TRUE(warned("Cannot open files because game root is unavailable: " + root.string()));

  std::filesystem::create_directory(dir / "outside");
  // The game's id is valid and its entry lies in the game directory, but the link resolves to a
  // folder elsewhere. The decision, like the message, rests on the resolved path.
  std::filesystem::create_directory_symlink(dir / "outside", games_dir() / "goal-rush");
  EXPECT_FALSE(open("goal-rush"));
  EXPECT_TRUE(warned("Refusing to open file viewer outside game directory: " +
                     std::filesystem::canonical(dir / "outside").string()));
  dir.write("games/solo-quest", "a file");
  EXPECT_FALSE(open("solo-quest"));
  EXPECT_TRUE(warned("Refusing to open file viewer outside game directory: " +
                     std::filesystem::canonical(games_dir() / "solo-quest").string()));

  **app.state.game_dir->try_write() = (dir / "gone").string();
  EXPECT_FALSE(open("orbit-raiders"));
  EXPECT_TRUE(warned("Cannot open files because game directory is unavailable: " + (dir / "gone").string()));
  // Covers all the refusals above at once: the script never ran.
  EXPECT_FALSE(std::filesystem::exists(record));
}

TEST_F(OpenFilesTest, AFailingFileManagerIsAnError) {
  app.services->platform.folder_opener.args = {"show"};  // the opener exits with status 3
  EXPECT_FALSE(open("orbit-raiders"));
  EXPECT_TRUE(capture->contains(Level::Error, "vessiq_desktop",
                                "Failed to open file viewer for " +
                                    std::filesystem::canonical(games_dir() / "orbit-raiders").string() +
                                    ": opener.sh exited with status 3"));
  // An opener without a program has its own error, separate from a program that fails.
  app.services->platform.folder_opener = FolderOpener{};
  EXPECT_FALSE(open("orbit-raiders"));
  EXPECT_TRUE(capture->contains_text("no program to open folders with (gio or xdg-open) is installed"));
}

}  // namespace
}  // namespace vessiq::desktop
