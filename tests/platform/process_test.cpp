/*
 * Starts real programs, mostly short shell scripts, and checks what comes back: captured output,
 * exit code, time limit, start failure. The captured runs and run_to_end hand their result to the
 * caller, while detached runs report through a callback or a file, so those tests have to wait for
 * the end themselves, with an upper bound.
 */
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/temp_dir.hpp"

namespace vessiq::platform {
namespace {

// The whole script is one argument after -c, so the shell alone splits it into words. No working
// folder is set.
Command sh(std::string script) {
  return Command{"/bin/sh", {"-c", std::move(script)}, std::nullopt};
}

TEST(Process, CapturesBothStreamsAndTheExitCode) {
  auto ran = run_captured(sh("printf out; printf err >&2; exit 7"));
  ASSERT_TRUE(ran) << ran.error().chain();
  EXPECT_EQ(ran->exit_code, 7);
  EXPECT_EQ(ran->out.kept, "out");
  EXPECT_EQ(ran->err.kept, "err");

  // $$ is the shell's own process id, so signal 9 ends the shell itself. A program ended by a
  // signal has no exit code, yet the run still counts as a success.
  ran = run_captured(sh("kill -9 $$"));
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->exit_code, std::nullopt);
}

// Without arguments cat copies its input until the end of it, so this would hang if the child's
// input stayed open.
TEST(Process, InputIsClosedAtOnce) {
  auto ran = run_captured(Command{"/bin/cat", {}, std::nullopt});
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->exit_code, 0);
  EXPECT_EQ(ran->out.kept, "");
}

// Each stream carries 8000000 letters and END, 8000003 bytes. The limit keeps the first 10 and the
// last 20, so the tail is 17 letters and END, and 7999973 bytes are left out. The script fills one
// stream before the other, so a reader that drained one to its end first could block for good.
TEST(Process, ManyMegabytesOnBothStreamsKeepTheirHeadAndTail) {
  auto ran = run_captured(sh("head -c 8000000 /dev/zero | tr '\\0' a; printf END; "
                             "head -c 8000000 /dev/zero | tr '\\0' b >&2; printf END >&2"),
                          CaptureLimit{10, 20});
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->out.kept, std::string(10, 'a') + std::string(17, 'a') + "END");
  EXPECT_EQ(ran->out.head_size, 10u);
  EXPECT_EQ(ran->out.left_out, 8000003u - 30u);
  EXPECT_EQ(ran->err.kept, std::string(10, 'b') + std::string(17, 'b') + "END");
}

// The limit stops the program, although a child of it still holds the output pipe.
TEST(Process, ATimeLimitStopsTheProgram) {
  auto ran = run_captured(sh("sleep 600 & wait"), {}, std::chrono::milliseconds(100));
  ASSERT_TRUE(ran);
  EXPECT_TRUE(ran->timed_out);
  EXPECT_EQ(ran->exit_code, std::nullopt);

  // Its outputs closed, it is waited for until the limit as well.
  ran = run_captured(sh("exec >/dev/null 2>&1; sleep 600"), {}, std::chrono::milliseconds(100));
  ASSERT_TRUE(ran);
  EXPECT_TRUE(ran->timed_out);

  // The limit is only an upper bound: a program that ends earlier returns its code without waiting
  // it out.
  ran = run_captured(sh("exit 3"), {}, std::chrono::minutes(10));
  ASSERT_TRUE(ran);
  EXPECT_FALSE(ran->timed_out);
  EXPECT_EQ(ran->exit_code, 3);
}

TEST(Process, RunToEndAndDetachedEndsGiveTheExitCode) {
  auto code = run_to_end(sh("exit 5"), ChildOutput::Discard);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 5);

  // The callback shares ownership of the promise, so it can still set the value after the test has
  // given up and returned.
  auto ended = std::make_shared<std::promise<ExitCode>>();
  auto future = ended->get_future();
  ASSERT_TRUE(
      spawn_detached(sh("exit 6"), ChildOutput::Discard, [ended](ExitCode c) { ended->set_value(c); }));
  // get() alone would block forever if the callback were not called; the bounded wait turns that
  // into a failure.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(future.get(), 6);
}

TEST(Process, WorkingFolderAndStartFailures) {
  vessiq::testing::TempDir dir;
  auto ran = run_captured(Command{"/bin/pwd", {}, dir.path()});
  ASSERT_TRUE(ran);
  // The temporary folder's own path may lead through a link, while pwd prints the resolved one.
  EXPECT_EQ(ran->out.kept, std::filesystem::canonical(dir.path()).string() + "\n");

  // A program that cannot be started is an error of the call, not a run with some exit code.
  auto missing = run_captured(Command{dir / "nothing", {}, std::nullopt});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain(), "No such file or directory");
  EXPECT_FALSE(spawn_detached(Command{dir / "nothing", {}, std::nullopt}, ChildOutput::Discard));
}

TEST(Process, DetachedProgramsRunOnTheirOwn) {
  vessiq::testing::TempDir dir;
  const auto go = dir / "go";
  const auto done = dir / "done";
  // The program waits for a file that the test makes only after the start has returned.
  ASSERT_TRUE(spawn_detached(
      Command{"/bin/sh",
              {"-c", "while [ ! -e go ]; do sleep 0.02; done; pwd > done.tmp; mv done.tmp done"},
              dir.path()},
      ChildOutput::Discard));
  dir.write("go", "");
  // Waits at most about 10 seconds (1000 times 10 ms). The script writes done.tmp and then renames
  // it, so once done exists its text is complete.
  for (int i = 0; i < 1000 && !std::filesystem::exists(done); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(vessiq::testing::read_text(done), std::filesystem::canonical(dir.path()).string() + "\n");
}

}  // namespace
}  // namespace vessiq::platform
