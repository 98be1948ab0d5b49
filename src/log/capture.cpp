/*
 * Keeps an owned copy of each record it is handed and answers queries on the copies, all under one
 * mutex, since several threads may log at once. `ScopedCapture` adds such a sink to the
 * process-wide logger and takes the same sink out when its scope ends.
 */
#include "log/capture.hpp"

#include <algorithm>

namespace vessiq::log {

void CaptureSink::write(const Record& record) {
  std::lock_guard lock(mutex_);
  // The target and message of a record are views, so they are copied to outlive the call.
  records_.push_back({record.level, std::string(record.target), std::string(record.message)});
}

std::vector<CapturedRecord> CaptureSink::records() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, which the caller can walk without holding the lock.
  return records_;
}

bool CaptureSink::contains(Level level, std::string_view target, std::string_view message) const {
  std::lock_guard lock(mutex_);
  return std::ranges::any_of(records_, [&](const CapturedRecord& r) {
    return r.level == level && r.target == target && r.message == message;
  });
}

bool CaptureSink::contains_text(std::string_view fragment) const {
  std::lock_guard lock(mutex_);
  return std::ranges::any_of(
      records_, [&](const CapturedRecord& r) { return r.message.find(fragment) != std::string::npos; });
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

ScopedCapture::ScopedCapture(Filter filter) : sink_(std::make_shared<CaptureSink>()) {
  auto& logger = Logger::instance();
  logger.set_filter(std::move(filter));
  logger.add_sink(sink_);
}

ScopedCapture::~ScopedCapture() {
  Logger::instance().remove_sink(sink_.get());
}

}  // namespace vessiq::log
