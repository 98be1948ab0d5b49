/*
 * Checks what the shell needs before it opens a window: version parsing, the generated application
 * context, the thread that builds it, the address rules for pages, and the command line switches.
 * The context tests generate the real launcher configuration and pin its values, so an intended
 * change there must be repeated here. The failure path ends the process, so it runs as a death
 * test.
 */
#include "shell/context.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>

#include "app/app_context.hpp"
#include "shell/app.hpp"

namespace vessiq::shell {
namespace {

TEST(SemVer, ParsesTheVersionText) {
  auto v = parse_semver("0.1.0");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (SemVer{0, 1, 0, "", ""}));
  auto full = parse_semver("1.22.3-rc.1+build.5");
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (SemVer{1, 22, 3, "rc.1", "build.5"}));
  // Covers missing and surplus parts, a leading zero, a letter in place of a number, and a
  // pre-release or build mark with nothing after it.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3+"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
}

TEST(AppContext, TheLauncherConfiguration) {
  AppContext ctx = app::generate_app_context(app::kEmbeddedUi);
  EXPECT_EQ(ctx.config.product_name, "quorvin-launcher");
  EXPECT_EQ(ctx.package.version, (SemVer{0, 1, 0, "", ""}));
  EXPECT_EQ(ctx.package.crate_name, "vessiq-desktop");
  ASSERT_EQ(ctx.config.windows.size(), 1u);
  const WindowConfig& main = ctx.config.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.title, "quorvin-launcher");
  EXPECT_EQ(main.width, 1526);
  EXPECT_EQ(main.height, 1120);
  EXPECT_TRUE(main.resizable && main.closable && main.decorations && main.visible && main.focus &&
              main.create);
  EXPECT_FALSE(main.center || main.fullscreen || main.maximized);
  EXPECT_EQ(ctx.config.build.frontend_dist, "../dist");
  EXPECT_FALSE(ctx.config.csp.has_value());
  EXPECT_EQ(ctx.config.external_bin, std::vector<std::string>{"binaries/unrar"});
  // At four bytes a pixel, 1024 bytes are 256 pixels, as in a 16 by 16 icon.
  EXPECT_EQ(ctx.default_window_icon.rgba.size(), 1024u);
  EXPECT_EQ(ctx.permissions.allowed().size(), 112u);
  auto identifier = ctx.config.identifier;
  // Two dots mean three segments, as in a.b.c.
  EXPECT_EQ(std::count(identifier.begin(), identifier.end(), '.'), 2);
}

TEST(AppContext, IsBuiltOnAThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  // Starts as true, and the stack size as zero, so the checks below fail if the callback never
  // ran. Both can be read without a lock, because the callback has finished once its context is
  // returned.
  bool main_thread = true;
  pthread_t caller = pthread_self();
  AppContext ctx = build_context_on_thread([&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    main_thread = pthread_equal(caller, pthread_self()) != 0;
    return app::generate_app_context(app::kEmbeddedUi);
  });
  EXPECT_FALSE(main_thread);
  // Eight times 1024 times 1024 is 8388608 bytes; a larger stack also passes.
  EXPECT_GE(stack, std::size_t{8} * 1024 * 1024);
  EXPECT_EQ(ctx.config.product_name, "quorvin-launcher");
}

TEST(AppContextDeathTest, AFailedContextExitsWithStatus101) {
  // This style runs the test binary again for the child process instead of only forking, which
  // suits code that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is anchored at both ends, so the exception's text must appear in this one line
  // with nothing else on standard error.
  EXPECT_EXIT(build_context_on_thread([]() -> AppContext { throw std::runtime_error("invalid version x"); }),
              ::testing::ExitedWithCode(101),
              "^the generated application context failed during creation: invalid version x\n$");
}

TEST(AppUrl, PagesStayInTheApplicationsOrigin) {
  EXPECT_EQ(*app_url("index.html"), "app://localhost/index.html");
  EXPECT_EQ(*app_url("/?view=unpack-logs"), "app://localhost/?view=unpack-logs");
  EXPECT_EQ(*app_url("app://localhost/x"), "app://localhost/x");
  EXPECT_FALSE(app_url("http://example.invalid/"));
  EXPECT_FALSE(app_url("//evil/"));
  // The host must end right after "localhost": a slash or a question mark may follow, but ".evil"
  // or "ile" makes it another host. An address starting with two slashes names a host of its own
  // and is refused too.
  EXPECT_FALSE(app_url("app://localhost.evil/"));
  EXPECT_TRUE(is_app_origin("app://localhost/"));
  EXPECT_TRUE(is_app_origin("app://localhost?x"));
  EXPECT_FALSE(is_app_origin("app://localhostile/"));
  EXPECT_FALSE(is_app_origin("data:text/html,x"));
}

TEST(ShellOptions, AutomationAndTheDialogSeamAreOffByDefault) {
  char prog[] = "vessiq";
  char* none[] = {prog};
  auto off = parse_shell_options(1, none);
  EXPECT_FALSE(off.automation);
  EXPECT_FALSE(off.dialog_answer.has_value());
  // Arrays rather than literals, because argv elements are pointers to mutable characters.
  char a[] = "--automation", b[] = "--dialog-answer=/srv/games";
  char* on[] = {prog, a, b};
  auto o = parse_shell_options(3, on);
  EXPECT_TRUE(o.automation);
  // The answer is nested, so both layers must be present before the double dereference below.
  ASSERT_TRUE(o.dialog_answer && *o.dialog_answer);
  EXPECT_EQ(**o.dialog_answer, "/srv/games");
}

}  // namespace
}  // namespace vessiq::shell
