/*
 * Routes records through one process-wide logger: callers ask `enabled`, which tests the filter,
 * and then `write` hands the record to the sinks. Both take the lock shared, so threads can log
 * side by side, while changes to the filter or the sinks take it exclusively. The rest reads
 * levels and filter directives from text and formats a record as a line.
 */
#include "log/log.hpp"

#include <fmt/chrono.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "util/ascii.hpp"

namespace vessiq::log {

namespace {
// Indexed by the value of `Level`, so the order must match the enum: Off is 0, Trace is 5.
constexpr std::string_view kLevelNames[] = {"OFF", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ')
    s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ')
    s.remove_suffix(1);
  return s;
}
}  // namespace

std::string_view level_name(Level level) {
  return kLevelNames[static_cast<std::size_t>(level)];
}

std::optional<Level> parse_level(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kLevelNames); ++i) {
    if (ascii::iequals(text, kLevelNames[i]))
      return static_cast<Level>(i);
  }
  if (ascii::iequals(text, "warning"))
    return Level::Warn;
  return std::nullopt;
}

std::string format_line(const Record& record) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(record.time);
  std::tm utc{};
  // Fills the local `utc`; plain gmtime would share one static buffer between threads.
  gmtime_r(&secs, &utc);
  return fmt::format("[{:%Y-%m-%d}][{:%H:%M:%S}][{}][{}] {}", utc, utc, record.target,
                     level_name(record.level), record.message);
}

void StdoutSink::write(const Record& record) {
  std::string line = format_line(record);
  // The newline is joined on before the single fwrite, so lines of different threads do not mix.
  line += '\n';
  std::lock_guard lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter filter;
  while (!directives.empty()) {
    const auto comma = directives.find(',');
    const std::string_view item = trim(directives.substr(0, comma));
    // Moves on before the item is checked, so that `continue` on an empty item makes progress:
    // "info,,a=off" gives two items.
    directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    if (item.empty())
      continue;
    const auto eq = item.find('=');
    // Without "=" the whole item is a level and becomes the default; "a::b=off" splits into target
    // and level.
    const auto level = parse_level(trim(eq == std::string_view::npos ? item : item.substr(eq + 1)));
    if (!level)
      return std::nullopt;
    if (eq == std::string_view::npos) {
      filter.default_ = *level;
    } else {
      filter.set(std::string(trim(item.substr(0, eq))), *level);
    }
  }
  return filter;
}

Level Filter::level_for(std::string_view target) const {
  // Walk up the module path: "a::b::c", "a::b", "a".
  for (std::string_view t = target;;) {
    if (auto it = rules_.find(t); it != rules_.end())
      return it->second;
    const auto sep = t.rfind("::");
    if (sep == std::string_view::npos)
      return default_;
    // Cutting at "::" keeps "a::bc" from matching a rule for "a::b": it goes straight on to "a".
    t = t.substr(0, sep);
  }
}

Logger& Logger::instance() {
  static Logger logger;
  return logger;
}

void Logger::set_filter(Filter filter) {
  std::unique_lock lock(mutex_);
  filter_ = std::move(filter);
}

void Logger::add_sink(std::shared_ptr<Sink> sink) {
  std::unique_lock lock(mutex_);
  sinks_.push_back(std::move(sink));
}

void Logger::remove_sink(const Sink* sink) {
  std::unique_lock lock(mutex_);
  std::erase_if(sinks_, [&](const auto& s) { return s.get() == sink; });
}

void Logger::clear_sinks() {
  std::unique_lock lock(mutex_);
  sinks_.clear();
}

bool Logger::enabled(Level level, std::string_view target) const {
  std::shared_lock lock(mutex_);
  // With no sink installed nothing is enabled, which spares callers the formatting.
  return !sinks_.empty() && filter_.enabled(level, target);
}

void Logger::write(Level level, std::string_view target, std::string_view message) {
  const Record record{level, target, message, std::chrono::system_clock::now()};
  std::shared_lock lock(mutex_);
  // Sinks run under the shared lock, perhaps on several threads at once, so each guards its own
  // state. A sink must not change the logger from here, as that needs the exclusive lock.
  for (const auto& sink : sinks_)
    sink->write(record);
}

void init_stdout(Filter filter) {
  auto& logger = Logger::instance();
  // With the sinks gone `enabled` answers false until the new filter and the new sink are both in
  // place.
  logger.clear_sinks();
  logger.set_filter(std::move(filter));
  logger.add_sink(std::make_shared<StdoutSink>());
}

}  // namespace vessiq::log
