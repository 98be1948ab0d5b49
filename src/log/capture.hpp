#pragma once

// A sink that keeps records in memory, for tests that assert on what was logged.

#include <mutex>
#include <string>
#include <vector>

#include "log/log.hpp"

namespace vessiq::log {

struct CapturedRecord {
  Level level;
  std::string target;
  std::string message;

  bool operator==(const CapturedRecord&) const = default;
};

class CaptureSink final : public Sink {
 public:
  void write(const Record& record) override;

  std::vector<CapturedRecord> records() const;
  bool contains(Level level, std::string_view target, std::string_view message) const;
  /// Whether any record's message contains `fragment`.
  bool contains_text(std::string_view fragment) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedRecord> records_;
};

/// Installs a `CaptureSink` in the process-wide logger for its lifetime, with every level passing.
class ScopedCapture {
 public:
  explicit ScopedCapture(Filter filter = Filter(Level::Trace));
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  CaptureSink& sink() { return *sink_; }
  const CaptureSink* operator->() const { return sink_.get(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace vessiq::log
