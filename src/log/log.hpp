#pragma once

// The logging facade. Every record has a level and a target: the module path that the behaviour names, such
// as "vessiq_peer::handlers". Records go to the sinks installed in the process-wide `Logger`; a `Filter`
// decides per target which levels pass.

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vessiq::log {

enum class Level : std::uint8_t { Off = 0, Error, Warn, Info, Debug, Trace };

/// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" (and "OFF").
std::string_view level_name(Level level);
/// Accepts the names above in any case.
std::optional<Level> parse_level(std::string_view text);

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  std::chrono::system_clock::time_point time;
};

/// One line without its newline: "[2026-12-16][06:02:13][target][INFO] message", the time in UTC.
std::string format_line(const Record& record);

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
};

/// Writes each record as one line to standard output.
class StdoutSink final : public Sink {
 public:
  void write(const Record& record) override;

 private:
  std::mutex mutex_;
};

/// Levels by target. A rule for "a::b" covers "a::b" and every module below it ("a::b::c"), but not "a::bc";
/// the longest covering rule wins, otherwise the default level holds.
class Filter {
 public:
  explicit Filter(Level default_level = Level::Trace) : default_(default_level) {}
  /// Parses "info,vessiq_mdns=off,vessiq_peer::handlers=trace"; nullopt on a bad level name.
  static std::optional<Filter> parse(std::string_view directives);

  void set(std::string target, Level level) { rules_[std::move(target)] = level; }
  Level level_for(std::string_view target) const;
  bool enabled(Level level, std::string_view target) const {
    return level != Level::Off && level <= level_for(target);
  }

 private:
  Level default_;
  std::map<std::string, Level, std::less<>> rules_;
};

/// The process-wide logger: one filter and a list of sinks.
class Logger {
 public:
  static Logger& instance();

  void set_filter(Filter filter);
  void add_sink(std::shared_ptr<Sink> sink);
  void remove_sink(const Sink* sink);
  void clear_sinks();

  bool enabled(Level level, std::string_view target) const;
  void write(Level level, std::string_view target, std::string_view message);

 private:
  mutable std::shared_mutex mutex_;
  Filter filter_;
  std::vector<std::shared_ptr<Sink>> sinks_;
};

/// Sets the process-wide filter and standard output as the only sink.
void init_stdout(Filter filter);

template <class... Args>
void write(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  auto& logger = Logger::instance();
  if (!logger.enabled(level, target))
    return;
  logger.write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Error, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Trace, target, format, std::forward<Args>(args)...);
}

}  // namespace vessiq::log
