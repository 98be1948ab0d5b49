// Extraction through the `unrar` program that the build puts beside `vessiq`, from the launcher's own
// `Unpacker` and install transaction, on demo games and hostile archives made by mkrar.py.

#include <gtest/gtest.h>

#include <cstdlib>

#include "desktop/desktop_support.hpp"
#include "desktop/unpack_log.hpp"
#include "desktop/unpacker.hpp"
#include "peer/install/transaction.hpp"

namespace vessiq::desktop {
namespace {

using testing::DesktopTest;
using vessiq::testing::read_text;
namespace fs = std::filesystem;

void shell(const std::string& command) {
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

struct ExtractionTest : DesktopTest {
  ExtractionTest() {
    set_state_dir();
    fs::create_directories(data_dir());
  }

  // Demo game folders as a peer serves them (archives, scripts, "version.ini").
  void demo_games(const std::string& ids) {
    shell("bash '" REPO_DIR "/scripts/make-demo-games.sh' '" + games_dir().string() + "' " + ids +
          " >/dev/null");
  }
  // A hostile archive "x.ovk" in a game folder of its own.
  fs::path archive(const std::string& options, const std::string& specs) {
    const auto path = games_dir() / "hostile" / "x.ovk";
    fs::create_directories(path.parent_path());
    shell("python3 '" REPO_DIR "/tests/tools/mkrar.py' " + options + " '" + path.string() + "' " + specs +
          " >/dev/null");
    return path;
  }
  Result<void> install(const std::string& id) {
    auto unpacker = std::make_shared<SidecarUnpacker>(app);
    return run(
        peer::install::install_transaction(data_dir(), id, games_dir() / id, unpacker, "Anna", "german"));
  }
};

TEST_F(ExtractionTest, DemoGamesInstallThroughUnrarWithTheirSettings) {
  // A RAR 5 volume set plus a second archive, RAR 5 and RAR 4 side by side, and one RAR 4 archive.
  demo_games("orbit-raiders pixel-kart tiny-tactics");
  for (const std::string id : {"orbit-raiders", "pixel-kart", "tiny-tactics"}) {
    auto done = install(id);
    ASSERT_TRUE(done) << id << ": " << done.error().chain();
    const auto local = games_dir() / id / "local";
    EXPECT_EQ(read_text(local / "account_name.txt"), "Anna") << id;
    EXPECT_EQ(read_text(local / "language.txt"), "german") << id;
    const auto data = read_text(local / "data" / (id + ".dat"));
    EXPECT_TRUE(data.starts_with(id + " level data line 0001\n")) << id;
    EXPECT_TRUE(data.ends_with(id + " level data line 0400\n")) << id;
    EXPECT_EQ(read_text(local / "Grafik für Äther" / "textures.txt"), "Texturen für " + id + "\n") << id;
  }
  const auto entries = run(get_unpack_logs(app));
  // orbit-raiders: its extra archive and four volumes; pixel-kart: two archives; tiny-tactics: one.
  ASSERT_EQ(entries.size(), 8u);
  for (const auto& entry : entries) {
    EXPECT_TRUE(entry.success) << entry.archive << "\n" << entry.stderr_text;
    EXPECT_EQ(entry.status_code, 0);
    EXPECT_TRUE(entry.destination.ends_with("/.local.installing")) << entry.destination;
  }
  EXPECT_NE(entries[0].stdout_text.find("Extracting  Grafik für Äther/textures.txt  OK\n"), std::string::npos)
      << entries[0].stdout_text;
  EXPECT_NE(entries[1].stdout_text.find("Extracting  account_name.txt  OK\n"), std::string::npos)
      << entries[1].stdout_text;
  EXPECT_EQ(load_unpack_logs(data_dir() / "unpack-logs.json"), entries);
  EXPECT_EQ(windows->payloads("unpack-logs-updated").size(), 8u);
}

TEST_F(ExtractionTest, HostileArchivesFailWithAMessageAndWriteNothingOutside) {
  struct Case {
    std::string name, options, specs;
  };
  const auto absolute = dir / "escape.txt";
  const Case cases[] = {
      {"a name with ..", "", "'f:../escape.txt=x'"},
      {"an absolute name", "-4", "'f:" + absolute.string() + "=x'"},
      {"a link out, then a file through it", "", "'l:out=../../..' 'f:out/escape.txt=x'"},
      {"a corrupted stored byte", "--corrupt data.txt", "'f:data.txt=hello'"},
      {"encrypted data", "--encrypt", "'f:secret.txt=x'"},
      {"encrypted headers", "-4 --encrypt-headers", "'f:secret.txt=x'"},
  };
  SidecarUnpacker unpacker(app);
  const auto staging = games_dir() / "hostile" / "stage" / ".local.installing";
  // Where each escape would land: "../" from the staging folder, the link's "../../.." from it, the name.
  const fs::path landings[] = {staging.parent_path() / "escape.txt", games_dir() / "escape.txt", absolute};
  for (const auto& c : cases) {
    const auto path = archive(c.options, c.specs);
    auto done = run(unpacker.unpack(path, staging));
    ASSERT_FALSE(done) << c.name;
    EXPECT_TRUE(done.error().message().starts_with("unrar failed with status Some("))
        << c.name << ": " << done.error().chain();
    const auto entry = run(get_unpack_logs(app)).back();
    EXPECT_FALSE(entry.success) << c.name;
    EXPECT_NE(entry.status_code, 0) << c.name;
    EXPECT_FALSE(entry.stderr_text.empty()) << c.name;
    for (const auto& landing : landings)
      EXPECT_FALSE(fs::exists(fs::symlink_status(landing))) << c.name << ": " << landing;
    fs::remove_all(games_dir() / "hostile");
  }
}

}  // namespace
}  // namespace vessiq::desktop
