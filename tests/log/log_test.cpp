/*
 * Checks the path of a log record from filter to text: the line format, the choice of a level by
 * target, the parsing of filter directives and the capture that other tests use to look at log
 * output. The tests use exact targets and levels, since the filter rules differ just at the module
 * separator.
 */
#include "log/log.hpp"

#include <gtest/gtest.h>

#include "log/capture.hpp"

namespace vessiq::log {
namespace {

TEST(LogLine, HasUtcDateTimeTargetAndLevel) {
  // 2026-03-04 05:06:07 UTC
  const auto time = std::chrono::system_clock::from_time_t(1772600767);
  const Record record{Level::Warn, "vessiq_peer::handlers", "Disk full", time};
  EXPECT_EQ(format_line(record), "[2026-03-04][05:06:07][vessiq_peer::handlers][WARN] Disk full");
}

TEST(LogFilter, RuleCoversModulesBelowAtSeparatorOnly) {
  // Trace applies where no rule matches. Where several match, the most specific one wins:
  // vessiq_peer::handlers::x passes at Debug although vessiq_peer alone stops at Info.
  Filter filter(Level::Trace);
  filter.set("vessiq_mdns::daemon", Level::Off);
  filter.set("vessiq_peer", Level::Info);
  filter.set("vessiq_peer::handlers", Level::Debug);

  struct Case {
    std::string_view target;
    Level level;
    bool passes;
  };
  // "vessiq_mdns::daemonic" begins with a rule's text, but no "::" follows it, so the rule does
  // not cover it and Trace passes.
  const Case cases[] = {
      {"vessiq_mdns::daemon", Level::Error, false},
      {"vessiq_mdns::daemon::probe", Level::Error, false},
      {"vessiq_mdns::daemonic", Level::Trace, true},
      {"vessiq_mdns", Level::Trace, true},
      {"vessiq_peer", Level::Debug, false},
      {"vessiq_peer::startup", Level::Info, true},
      {"vessiq_peer::handlers::x", Level::Debug, true},
      {"vessiq_peer::handlers", Level::Trace, false},
      {"vessiq_desktop", Level::Trace, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filter.enabled(c.level, c.target), c.passes) << c.target << " " << level_name(c.level);
  }
}

TEST(LogFilter, ParsesDirectives) {
  // A bare level sets the default, and blanks around the commas are ignored.
  const auto filter = Filter::parse("warn, vessiq_peer=trace ,vessiq_mdns::daemon=off");
  ASSERT_TRUE(filter);
  EXPECT_EQ(filter->level_for("vessiq_desktop"), Level::Warn);
  EXPECT_EQ(filter->level_for("vessiq_peer::x"), Level::Trace);
  EXPECT_EQ(filter->level_for("vessiq_mdns::daemon"), Level::Off);
  // One unknown level makes the whole text fail, even though "info" before it is valid.
  EXPECT_FALSE(Filter::parse("info,vessiq_peer=loud"));
}

TEST(LogCapture, RecordsWhatPassesTheFilter) {
  Filter filter(Level::Trace);
  filter.set("vessiq_mdns::daemon", Level::Off);
  ScopedCapture capture(filter);

  info("vessiq_peer", "Peer server listening on {}", "10.0.0.1:4433");
  // Off drops even Error records, so this one must be missing from the list below.
  error("vessiq_mdns::daemon", "hidden");
  trace("vessiq_peer::services::stream", "raw");

  EXPECT_EQ(capture->records(), (std::vector<CapturedRecord>{
                                    {Level::Info, "vessiq_peer", "Peer server listening on 10.0.0.1:4433"},
                                    {Level::Trace, "vessiq_peer::services::stream", "raw"},
                                }));
}

}  // namespace
}  // namespace vessiq::log
