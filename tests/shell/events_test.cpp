/*
 * Checks the two halves of event delivery: the script text that hands an event to a page, and the
 * registry that records who listens. Page listeners are counted per window, while backend
 * listeners are callbacks looked up by event name.
 */
#include "shell/events.hpp"

#include <gtest/gtest.h>

namespace vessiq::shell {
namespace {

TEST(EventDelivery, NameAndPayloadTravelAsJsonOnly) {
  // The generated script tests for the page's bridge object first, so a page without it ignores
  // the event.
  EXPECT_EQ(event_delivery_script("tick", json::Value(json::Value::Object{{"n", json::Value(1)}})),
            R"(window.__vessiq_ipc&&window.__vessiq_ipc.__emit("tick",{"n":1}))");
  struct Case {
    const char* name;
    const char* expected;
  };
  // A name must stay one string literal whatever it contains. Quotes, backslashes and newlines are
  // escaped; angle brackets pass unchanged, as JSON allows.
  const Case cases[] = {
      {R"(x");alert(1);(")", R"(window.__vessiq_ipc&&window.__vessiq_ipc.__emit("x\");alert(1);(\"",null))"},
      {"</script><script>x()</script>",
       R"(window.__vessiq_ipc&&window.__vessiq_ipc.__emit("</script><script>x()</script>",null))"},
      {"a\\\"b\n", R"(window.__vessiq_ipc&&window.__vessiq_ipc.__emit("a\\\"b\n",null))"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(event_delivery_script(c.name, json::Value()), c.expected) << c.name;
}

TEST(ListenerRegistry, PageRegistrationsByWindow) {
  ListenerRegistry r;
  r.add_page("main", "tick", 1);
  r.add_page("main", "tick", 2);
  // Reuses id 1 under another window, so clearing main must leave this entry alone.
  r.add_page("unpack-logs", "tick", 1);
  EXPECT_EQ(r.page_count("main"), 2u);
  r.remove_page("main", "tick", 1);
  EXPECT_EQ(r.page_count("main"), 1u);
  r.clear_window("main");
  EXPECT_EQ(r.page_count("main"), 0u);
  EXPECT_EQ(r.page_count("unpack-logs"), 1u);
}

TEST(ListenerRegistry, BackendListenersByName) {
  ListenerRegistry r;
  int calls = 0;
  auto id = r.add_backend("a", [&](const Event&) { ++calls; });
  r.add_backend("b", [&](const Event&) { calls += 10; });
  for (const auto& cb : r.backend_for("a"))
    cb(Event{"a", {}});
  // Had the listener for "b" run as well, the sum would be 11.
  EXPECT_EQ(calls, 1);
  r.remove_backend(id);
  EXPECT_TRUE(r.backend_for("a").empty());
}

}  // namespace
}  // namespace vessiq::shell
