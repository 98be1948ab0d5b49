#pragma once

// A shared, immutable byte buffer: copies share the bytes, and the last owner frees them. Frames travel as
// `Bytes` so that a decoder can keep the received buffer itself instead of a copy.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vessiq {

class Bytes {
 public:
  Bytes() = default;
  /// Takes over `data` without copying it.
  explicit Bytes(std::string data) : data_(std::make_shared<const std::string>(std::move(data))) {}

  std::string_view view() const { return data_ ? std::string_view(*data_) : std::string_view(); }
  const char* data() const { return view().data(); }
  std::size_t size() const { return data_ ? data_->size() : 0; }
  bool empty() const { return size() == 0; }
  /// Whether two values share one buffer (not merely equal content).
  bool shares_with(const Bytes& other) const { return data_ == other.data_; }

  /// Equal content.
  bool operator==(const Bytes& other) const { return view() == other.view(); }

 private:
  std::shared_ptr<const std::string> data_;
};

}  // namespace vessiq
