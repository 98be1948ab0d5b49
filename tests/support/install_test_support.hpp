#pragma once

// The fixture of the install tests: a runtime, a temporary folder with a game directory and a state
// directory, and helpers that build game roots.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "log/capture.hpp"
#include "peer/install/intent.hpp"
#include "peer/install/reserved.hpp"
#include "rt/runtime.hpp"
#include "support/temp_dir.hpp"
#include "support/test_archive.hpp"

namespace vessiq::install_test {

namespace install = peer::install;
using install::InstallIntentState;

class InstallTest : public ::testing::Test {
 public:
  InstallTest() {
    fs::create_directories(game_dir());
    fs::create_directories(state_dir());
  }

  template <class T>
  T run(rt::Task<T> task) {
    return runtime_.block_on(std::move(task));
  }

  fs::path game_dir() const { return temp_ / "games"; }
  fs::path state_dir() const { return temp_ / "state"; }
  fs::path root(const std::string& id = "g") const { return game_dir() / id; }

  /// Writes a file below the game directory, creating its parents.
  fs::path write(const std::string& relative, const std::string& content) const {
    return temp_.write("games/" + relative, content);
  }
  /// A downloaded game: "version.ini" and one archive per entry list, named "a0.ovk", "a1.ovk", ….
  void make_downloaded(const std::string& id, const std::string& version,
                       const std::vector<std::vector<TarEntry>>& archives) const {
    write(id + "/version.ini", version);
    for (std::size_t i = 0; i < archives.size(); ++i)
      write_tar(root(id) / ("a" + std::to_string(i) + ".ovk"), archives[i]);
  }
  /// A reserved or installed folder holding one file "who.txt" with `who`, marked when `owned`.
  void make_copy(const std::string& id, std::string_view folder, const std::string& who, bool owned) const {
    write(id + "/" + std::string(folder) + "/who.txt", who);
    if (owned)
      write(id + "/" + std::string(folder) + "/" + std::string(install::kOwnedMarker), "");
  }
  /// The state of the game's intent file as written (not as the reader would count it); "<missing>" without
  /// one.
  std::string intent_state(const std::string& id = "g") const {
    const auto path = install::install_intent_path(state_dir(), id);
    if (!fs::exists(path))
      return "<missing>";
    const auto intent = install::parse_install_intent(testing::read_text(path));
    return intent ? std::string(install::state_name(intent->state)) : "<corrupt>";
  }
  void write_intent(const std::string& id, InstallIntentState state,
                    std::optional<std::string> version = std::nullopt) {
    ASSERT_TRUE(run(
        install::write_install_intent(state_dir(), id, install::InstallIntent::make(id, state, version))));
  }

  rt::Runtime runtime_{4};
  testing::TempDir temp_;
};

}  // namespace vessiq::install_test
