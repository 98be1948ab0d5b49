/*
 * Checks with tables how Windows paths are split into components, which of them count as absolute,
 * and which game ids are a single plain name. Paths are handled as text only, so no file or drive
 * has to exist. The small builders below spell out the expected components.
 */
#include "platform/win_path.hpp"

#include <gtest/gtest.h>

namespace vessiq::platform::winpath {
namespace {

using K = ComponentKind;
using P = PrefixKind;

Component prefix(std::string_view text, PrefixKind kind) {
  return {K::Prefix, text, kind};
}
// The text is the separator as the path wrote it, or empty where the prefix implies a root that is
// not written, as in //server/share.
Component root(std::string_view text = "\\") {
  return {K::RootDir, text};
}
Component name(std::string_view text) {
  return {K::Normal, text};
}
Component cur() {
  return {K::CurDir, "."};
}
Component parent() {
  return {K::ParentDir, ".."};
}

TEST(WinPath, Components) {
  struct Case {
    std::string_view path;
    std::vector<Component> parts;
    bool absolute;
  };
  const Case cases[] = {
      {"C:x", {prefix("C:", P::Disk), name("x")}, false},
      {"C:\\x", {prefix("C:", P::Disk), root(), name("x")}, true},
      {"c:/x/", {prefix("c:", P::Disk), root("/"), name("x")}, true},
      {"\\\\server\\share\\x", {prefix("\\\\server\\share", P::Unc), root(), name("x")}, true},
      {"//server/share", {prefix("//server/share", P::Unc), root("")}, true},
      {"\\\\server", {root(), name("server")}, false},
      {"\\\\?\\C:\\x", {prefix("\\\\?\\C:", P::VerbatimDisk), root(), name("x")}, true},
      {"\\\\?\\C:\\a/b\\.", {prefix("\\\\?\\C:", P::VerbatimDisk), root(), name("a/b"), cur()}, true},
      {"\\\\?\\UNC\\srv\\share\\x",
       {prefix("\\\\?\\UNC\\srv\\share", P::VerbatimUnc), root(), name("x")},
       true},
      {"\\\\?\\pictures\\x", {prefix("\\\\?\\pictures", P::Verbatim), root(), name("x")}, true},
      {"\\\\.\\COM1", {prefix("\\\\.\\COM1", P::DeviceNs), root("")}, true},
      {"a\\..\\b", {name("a"), parent(), name("b")}, false},
      {"a/./b", {name("a"), name("b")}, false},
      {"./a", {cur(), name("a")}, false},
      {".", {cur()}, false},
      {"a\\\\b//", {name("a"), name("b")}, false},
      {"/x", {root("/"), name("x")}, false},
      {"\\", {root()}, false},
      {"", {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(components(c.path), c.parts) << c.path;
    EXPECT_EQ(is_absolute(c.path), c.absolute) << c.path;
  }
}

TEST(WinPath, PlainGameIds) {
  struct Case {
    std::string_view id;
    bool plain;
  };
  // One component is not enough: quake3/ and quake3\. also split into the single name quake3, but
  // their text is more than that name. The id with a NUL needs its length of 3 given, since a
  // plain literal would end at "a" and pass as plain.
  const Case cases[] = {
      {"quake3", true},
      {"quake 3", true},
      {"quake3/", false},
      {"quake3\\.", false},
      {std::string_view("a\0b", 3), false},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"a\\b", false},
      {"\\quake3", false},
      {"/quake3", false},
      {"C:quake3", false},
      {"C:", false},
      {"\\\\srv\\share", false},
      {"./quake3", false},
      {"quake3/..", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_plain_game_id(c.id), c.plain) << c.id;
}

}  // namespace
}  // namespace vessiq::platform::winpath
