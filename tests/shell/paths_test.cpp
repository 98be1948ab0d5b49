/*
 * Checks where the shell looks for its data folder, its resources and its helper programs. The
 * data folder depends on environment variables, so each test sets those it needs through a guard
 * that undoes the change.
 */
#include "shell/paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace vessiq::shell {
namespace {

// Sets an environment variable for one test and restores it afterwards.
class EnvVar {
 public:
  // A null value unsets the variable. The old text is copied first, because setenv may invalidate
  // the pointer from getenv.
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name))
      old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~EnvVar() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive the guard; string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(PathService, DataFolderFromXdgDataHome) {
  EnvVar xdg("XDG_DATA_HOME", "/tmp/xdg");
  EXPECT_EQ(*PathService("net.vessiq.launcher").app_data_dir(), "/tmp/xdg/net.vessiq.launcher");
}

TEST(PathService, DataFolderFallsBackToHome) {
  // A relative path does not count, so the folder comes from HOME with .local/share added.
  EnvVar xdg("XDG_DATA_HOME", "relative/ignored");
  EnvVar home("HOME", "/home/p");
  EXPECT_EQ(*PathService("a.b.c").app_data_dir(), "/home/p/.local/share/a.b.c");
}

TEST(PathService, NoHomeIsAnError) {
  EnvVar xdg("XDG_DATA_HOME", nullptr);
  EnvVar home("HOME", nullptr);
  EXPECT_FALSE(PathService("a.b.c").app_data_dir());
}

TEST(PathService, ResourceFolderIsTheExecutablesUnlessOverridden) {
  auto dir = PathService("a.b.c").resource_dir();
  ASSERT_TRUE(dir);
  // Finding the test binary there shows that the default is the running program's own folder.
  EXPECT_TRUE(std::filesystem::exists(*dir / "shell_tests"));
  PathService overridden("a.b.c", std::filesystem::path("/opt/res"));
  EXPECT_EQ(*overridden.resource_dir(), "/opt/res");
  EXPECT_EQ(*overridden.sidecar("unrar"), "/opt/res/unrar");
}

}  // namespace
}  // namespace vessiq::shell
