/*
 * Checks how a command call is answered and how its arguments are read. A responder passes on one
 * answer at most, and supplies a rejection itself if it is dropped unanswered. The argument reader
 * turns a missing or wrongly typed key into an error naming both key and command.
 */
#include "shell/invoke.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vessiq::shell {
namespace {

struct Recorder {
  std::vector<Answer> answers;
  // The second callable runs posted work at once on the calling thread, so no event loop is
  // needed. The first captures this recorder, which must therefore outlive the responders it
  // makes.
  Responder make(std::string command = "cmd") {
    return Responder(
        std::move(command), [this](Answer a) { answers.push_back(std::move(a)); },
        [](std::function<void()> fn) { fn(); });
  }
};

TEST(Responder, AnswersExactlyOnceFromAnyThread) {
  Recorder rec;
  {
    Responder r = rec.make();
    std::vector<std::thread> threads;
    // Four copies share one call and race to answer. Which number wins is open, so only the count
    // and the success flag are checked.
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([r, i] { r.resolve(json::Value(i)); });
    for (auto& t : threads)
      t.join();
    r.reject("late");
    EXPECT_TRUE(r.answered());
  }
  ASSERT_EQ(rec.answers.size(), 1u);
  EXPECT_TRUE(rec.answers[0].ok);
}

TEST(Responder, ADroppedCallIsRejected) {
  Recorder rec;
  { Responder r = rec.make("install_game"); }
  ASSERT_EQ(rec.answers.size(), 1u);
  EXPECT_FALSE(rec.answers[0].ok);
  EXPECT_EQ(rec.answers[0].error, "command install_game was dropped without an answer");
}

TEST(Args, ErrorsNameTheKeyAndTheCommand) {
  auto args = json::parse(R"({"id":5,"path":"/x","nothing":null,"language":"de"})");
  ASSERT_TRUE(args);
  Args a(*args, "uninstall_game");
  EXPECT_EQ(*a.string("path"), "/x");
  EXPECT_EQ(a.string("id").error().message(),
            "invalid args `id` for command `uninstall_game`: invalid type: number `5`, expected a string");
  EXPECT_EQ(a.string("nothing").error().message(),
            "invalid args `nothing` for command `uninstall_game`: invalid type: null, expected a string");
  EXPECT_EQ(
      a.string("username").error().message(),
      "invalid args `username` for command `uninstall_game`: command uninstall_game missing required key "
      "username");
  EXPECT_EQ(*a.u64("id"), 5u);
  EXPECT_FALSE(a.u64("path"));
  // A null value can be read raw although the string reader refuses it, so null and a missing key
  // stay distinct.
  EXPECT_TRUE(a.value("nothing")->is_null());
}

}  // namespace
}  // namespace vessiq::shell
