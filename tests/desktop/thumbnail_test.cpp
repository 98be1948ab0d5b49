/*
 * Checks that a game's picture comes back as a base64 data URL and that ids which are not plain
 * names are refused. One call uses the demo pictures; the rest use an app rebuilt on a small
 * temporary resource folder.
 */
#include "desktop/thumbnail.hpp"

#include <gtest/gtest.h>

#include "desktop/desktop_support.hpp"
#include "util/base64.hpp"

namespace vessiq::desktop {
namespace {

using testing::DesktopTest;
using vessiq::testing::read_text;

using ThumbnailTest = DesktopTest;

TEST_F(ThumbnailTest, PicturesComeAsDataUrlsAndOnlyForPlainIds) {
  auto url = run(get_game_thumbnail(app, "orbit-raiders"));
  ASSERT_TRUE(url) << url.error().chain();
  EXPECT_EQ(*url, "data:image/jpeg;base64," +
                      base64::encode(read_text(testing::demo_resources() / "assets/orbit-raiders.jpg")));
  EXPECT_TRUE(url->starts_with("data:image/jpeg;base64,/9j/"));

  vessiq::testing::TempDir resources;
  resources.write("assets/empty.jpg", "");
  resources.write("assets/one.jpg", "x");
  resources.write("secret.jpg", "secret");
  resources.write("assets/sub/.jpg", "nested");
  app = make_app(resources.path());
  // An empty picture is no error: the URL simply ends after the prefix.
  EXPECT_EQ(run(get_game_thumbnail(app, "empty")).value(), "data:image/jpeg;base64,");
  EXPECT_EQ(run(get_game_thumbnail(app, "one")).value(), "data:image/jpeg;base64,eA==");
  auto missing = run(get_game_thumbnail(app, "missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain(), "No such file or directory");
  // "../secret" would reach the secret.jpg beside "assets". The explicit length 5 keeps the zero
  // byte in the string; without it the id would end there and be the valid "one".
  for (const std::string& id :
       std::vector<std::string>{"../secret", "..", "/etc/passwd", "assets/../../secret", "",
                                std::string("one\0x", 5), "C:one", "\\\\srv\\x"}) {
    auto refused = run(get_game_thumbnail(app, id));
    EXPECT_FALSE(refused) << id;
    EXPECT_TRUE(refused.error().message().starts_with("invalid game id for a thumbnail")) << id;
  }
  // Failures are returned to the caller and not logged.
  EXPECT_TRUE(capture->records().empty());
}

}  // namespace
}  // namespace vessiq::desktop
