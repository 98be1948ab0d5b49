/*
 * Resolves the launcher's window grants against the built-in catalogues and checks the table that
 * results. The first tests walk the whole table and pin its keys, window patterns and counts.
 * Others put single calls through the check by command, window label and origin, or resolve small
 * grant lists written in the test. Nothing here opens a window: the permission set is plain data
 * built anew in each test.
 */
#include "shell/acl.hpp"

#include <gtest/gtest.h>

#include <map>

#include "app/app_context.hpp"

namespace vessiq::shell {
namespace {

// Resolves the same grants the application uses, so a change to them shows up in the counts and
// cases below. On failure the whole error chain goes into the test output.
WindowPermissionSet launcher_set() {
  auto grants = app::window_grants();
  auto set = WindowPermissionSet::resolve(builtin_catalogues(), grants);
  EXPECT_TRUE(set.has_value()) << (set ? "" : set.error().chain());
  return std::move(*set);
}

TEST(WindowPermissionSet, HoldsHundredTwelveKeysNinetyTwoForBothWindows) {
  auto set = launcher_set();
  std::size_t both = 0, main_only = 0;
  for (const auto& [key, grants] : set.allowed()) {
    // Must stop the test here, because the next line reads the first grant.
    ASSERT_FALSE(grants.empty()) << key;
    // The order of grants matters: main comes first for every key, and the log window, where it
    // has access, comes second.
    EXPECT_EQ(grants[0].window_patterns, std::vector<std::string>{"main"}) << key;
    for (const auto& g : grants) {
      EXPECT_TRUE(g.local_origin);
      EXPECT_TRUE(g.webview_patterns.empty());
    }
    if (grants.size() == 2) {
      EXPECT_EQ(grants[1].window_patterns, std::vector<std::string>{"unpack-logs"}) << key;
      ++both;
    } else {
      ++main_only;
    }
  }
  // The two groups must add up to the table: 92 keys with two grants and 20 with one make 112. A
  // new grant in the launcher's list has to be matched here.
  EXPECT_EQ(set.allowed().size(), 112u);
  EXPECT_EQ(both, 92u);
  EXPECT_EQ(main_only, 20u);
  EXPECT_TRUE(set.denied().empty());
  EXPECT_FALSE(set.app_catalogue());
}

TEST(WindowPermissionSet, MainOnlyKeysAreTheTwentyOfPart10103) {
  auto set = launcher_set();
  std::vector<std::string> main_only;
  // Keys are collected in the table's own iteration order and compared with a sorted list, so this
  // also needs the table to iterate in ascending key order.
  for (const auto& [key, grants] : set.allowed())
    if (grants.size() == 1)
      main_only.push_back(key);
  std::vector<std::string> expected = {"plugin:dialog|message", "plugin:dialog|open", "plugin:dialog|save",
                                       "plugin:shell|open"};
  // These fourteen store commands, with the four keys above and the two below, make the twenty
  // that the count test expects.
  for (const char* c : {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load",
                        "reload", "reset", "save", "set", "values"})
    expected.push_back(std::string("plugin:store|") + c);
  expected.push_back("plugin:webview|create_webview_window");
  expected.push_back("plugin:window|set_focus");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(main_only, expected);
}

TEST(WindowPermissionSet, CatalogueSizesFollowTheTable) {
  // Maps a catalogue name to its number of permissions, then its number of commands. The usual
  // ratio is two to one, as in 30 and 15 for core:app; dialog has 10 for 3, and dialog:allow-ask,
  // for one, leads to the message command.
  std::map<std::string, std::pair<std::size_t, std::size_t>> sizes;
  for (const auto& c : builtin_catalogues())
    sizes[c.name] = {c.permissions.size(), c.commands.size()};
  std::map<std::string, std::pair<std::size_t, std::size_t>> expected = {
      {"core", {0, 0}},           {"core:app", {30, 15}},  {"core:event", {8, 4}},
      {"core:image", {10, 5}},    {"core:menu", {44, 22}}, {"core:path", {16, 8}},
      {"core:resources", {2, 1}}, {"core:tray", {24, 12}}, {"core:webview", {36, 18}},
      {"core:window", {156, 78}}, {"dialog", {10, 3}},     {"log", {2, 1}},
      {"shell", {10, 5}},         {"store", {28, 14}}};
  EXPECT_EQ(sizes, expected);
}

TEST(WindowPermissionSet, ChecksCallsByExactLabelAndLocalOrigin) {
  auto set = launcher_set();
  struct Case {
    const char* command;
    const char* label;
    bool local;
    bool allowed;
  };
  // The refused cases each bend one thing. "Main" shows that label case counts, "unpack-logs-2"
  // that a shared prefix is not a match, and "get " that a trailing space is not trimmed. The
  // listen call with a false origin fails although main holds that key.
  const Case cases[] = {
      {"plugin:dialog|open", "main", true, true},
      {"plugin:store|get", "main", true, true},
      {"plugin:window|set_focus", "main", true, true},
      {"plugin:dialog|open", "unpack-logs", true, false},
      {"plugin:store|get", "unpack-logs", true, false},
      {"plugin:window|set_focus", "unpack-logs", true, false},
      {"plugin:event|listen", "unpack-logs", true, true},
      {"plugin:event|unlisten", "unpack-logs", true, true},
      {"plugin:window|get_all_windows", "unpack-logs", true, true},
      {"plugin:webview|create_webview_window", "main", true, true},
      {"plugin:webview|create_webview_window", "unpack-logs", true, false},
      {"plugin:window|show", "main", true, false},
      {"plugin:window|close", "unpack-logs", true, false},
      {"plugin:log|log", "main", true, false},
      {"plugin:shell|execute", "main", true, false},
      {"plugin:shell|open", "main", true, true},
      {"plugin:event|listen", "Main", true, false},
      {"plugin:event|listen", "unpack-logs-2", true, false},
      {"plugin:event|listen", "wd-1", true, false},
      {"plugin:event|listen", "main", false, false},
      {"plugin:store|get ", "main", true, false},
  };
  for (const auto& c : cases) {
    auto r = set.check(c.command, c.label, c.local);
    EXPECT_EQ(r.has_value(), c.allowed) << c.command << " from " << c.label;
    if (!c.allowed && !r) {
      // The text is the same whether the command, the label or the origin was at fault, so a
      // caller can't tell from it which one failed.
      EXPECT_EQ(r.error().message(), std::string("Command ") + c.command + " not allowed by ACL");
    }
    if (c.allowed && r) {
      // Only the grant for the calling window comes back: plugin:event|listen is held by both
      // windows, yet a call from either yields one.
      EXPECT_EQ(r->size(), 1u);
    }
  }
}

// A permission missing from the catalogue fails the whole resolve instead of being dropped, and
// the message names it in full.
TEST(WindowPermissionSet, UnknownPermissionFailsToResolve) {
  std::vector<WindowGrant> grants = {{"main", {"store:allow-teleport"}}};
  auto set = WindowPermissionSet::resolve(builtin_catalogues(), grants);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message(), "unknown permission store:allow-teleport");
}

TEST(WindowPermissionSet, DialogAskAndConfirmAllowMessage) {
  std::vector<WindowGrant> grants = {{"main", {"dialog:allow-ask"}}};
  auto set = WindowPermissionSet::resolve(builtin_catalogues(), grants);
  ASSERT_TRUE(set);
  // Asking has no command key of its own: the single permission produces one key, the message
  // command.
  ASSERT_EQ(set->allowed().size(), 1u);
  EXPECT_EQ(set->allowed().begin()->first, "plugin:dialog|message");
}

}  // namespace
}  // namespace vessiq::shell
