#pragma once

// Length-delimited frames on a byte stream: a 4-byte big-endian length, then that many payload bytes. The
// length counts the payload only and may be 0; it may not exceed `kMaxFrameLen`.
//
// `FrameDecoder` is the pure part (feed bytes, take frames). `FrameReader` and `FrameWriter` wrap a stream's
// receive half and send half; they are templates so that anything with the same shape (a `RecvStream`, a
// test's scripted source) can sit below them:
//   Source: `Task<Result<std::optional<std::string>>> read()`  — one block, nothing at the end of the stream;
//   Sink:   `Task<Result<void>> write(std::string)` and `Task<Result<void>> finish()`.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quic/error.hpp"
#include "rt/runtime.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"

namespace vessiq::quic {

/// The largest frame payload, in both directions: 8 MiB.
inline constexpr std::size_t kMaxFrameLen = 8'388'608;
inline constexpr std::size_t kFrameHeaderLen = 4;

/// The length field and the payload as one string; fails with "frame size too big" above `kMaxFrameLen`.
Result<std::string> encode_frame(std::string_view payload);
/// A payload of any length as frames of `kMaxFrameLen` bytes (the last one shorter), for a reader that joins
/// every frame of the stream, cut into blocks of at most `block_len` bytes (at least 8) to write one after
/// another: a small block goes into a stream's send buffer whole, where a frame of 8 MiB would be copied
/// there.
std::vector<std::string> encode_frames(std::string_view payload, std::size_t block_len);

/// Splits a byte stream into frames. Bytes go in with `feed`; `next` yields complete frames in order.
class FrameDecoder {
 public:
  void feed(std::string_view bytes);
  void feed(std::string&& bytes);
  /// The next complete frame; nothing when more bytes are needed; "frame size too big" on a length above the
  /// maximum (the decoder then stays failed).
  Result<std::optional<Bytes>> next();
  /// Called when the stream ended: success when nothing is left over, else "bytes remaining on stream".
  Result<void> finish() const;
  /// Bytes buffered that do not yet form a frame.
  std::size_t buffered() const { return buffered_; }

 private:
  std::size_t copy_out(char* out, std::size_t n);
  std::deque<std::string> blocks_;
  std::size_t head_offset_ = 0;  // bytes of blocks_.front() already consumed
  std::size_t buffered_ = 0;
  bool failed_ = false;
};

/// The bytes that readers sharing it may hold in frames still arriving, beyond `kUnbudgetedLen` each: it
/// bounds what many streams that each hold a large part of a frame cost together.
class FrameBudget {
 public:
  /// Bytes a reader holds without taking any from the budget (a small frame and the start of the next).
  static constexpr std::size_t kUnbudgetedLen = 64 << 10;

  explicit FrameBudget(std::size_t capacity) : left_(capacity) {}
  /// Takes `n` bytes; false, taking nothing, when fewer are left.
  bool take(std::size_t n);
  void give(std::size_t n) { left_.fetch_add(n, std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> left_;
};

/// Reads frames from a receive half.
template <class Source>
class FrameReader {
 public:
  /// With a budget, bytes buffered beyond `FrameBudget::kUnbudgetedLen` are taken from it; when it is spent
  /// the reader fails with "too many large frames arriving at once".
  explicit FrameReader(Source source, std::shared_ptr<FrameBudget> budget = nullptr)
      : source_(std::move(source)), budget_(std::move(budget)) {}
  FrameReader(FrameReader&& other) noexcept
      : source_(std::move(other.source_)),
        decoder_(std::move(other.decoder_)),
        ended_(other.ended_),
        error_(std::move(other.error_)),
        budget_(std::move(other.budget_)),
        held_(std::exchange(other.held_, 0)) {}
  FrameReader& operator=(FrameReader&&) = delete;
  ~FrameReader() {
    if (budget_)
      budget_->give(held_);
  }

  /// One frame; nothing at a clean end of stream; an error for a transport failure, "frame size too big" or
  /// "bytes remaining on stream". After an error the reader yields only that error.
  rt::Task<Result<std::optional<Bytes>>> next() {
    if (error_)
      co_return fail(*error_);
    for (;;) {
      auto frame = decoder_.next();
      if (!frame) {
        error_ = frame.error();
        co_return fail(*error_);
      }
      if (*frame) {
        settle_budget();
        co_return std::move(*frame);
      }
      if (ended_) {
        auto end = decoder_.finish();
        if (!end) {
          error_ = end.error();
          co_return fail(*error_);
        }
        co_return std::nullopt;
      }
      auto block = co_await source_.read();
      if (!block) {
        error_ = block.error();
        co_return fail(*error_);
      }
      if (!*block) {
        ended_ = true;
      } else {
        decoder_.feed(std::move(**block));
        if (!settle_budget()) {
          error_ = make_error(Errc::frame_too_big, "too many large frames arriving at once");
          co_return fail(*error_);
        }
      }
    }
  }

  Source& source() { return source_; }
  /// Takes the receive half out; bytes already buffered by the reader stay behind.
  Source release() && { return std::move(source_); }

 private:
  // Holds from the budget what the decoder buffers beyond the free allowance; false when it is spent.
  bool settle_budget() {
    if (!budget_)
      return true;
    const std::size_t buffered = decoder_.buffered();
    const std::size_t want = buffered > FrameBudget::kUnbudgetedLen ? buffered : 0;
    if (want < held_) {
      budget_->give(held_ - want);
    } else if (want > held_) {
      if (!budget_->take(want - held_))
        return false;
    }
    held_ = want;
    return true;
  }

  Source source_;
  FrameDecoder decoder_;
  bool ended_ = false;
  std::optional<Error> error_;
  std::shared_ptr<FrameBudget> budget_;
  std::size_t held_ = 0;
};

/// Writes frames to a send half. It holds no bytes between two sends, so the send half can be taken out and
/// used for raw bytes.
template <class Sink>
class FrameWriter {
 public:
  explicit FrameWriter(Sink sink) : sink_(std::move(sink)) {}

  /// Writes one frame and completes once the transport has taken every byte. A payload above the maximum
  /// fails with "frame size too big" and writes nothing.
  rt::Task<Result<void>> send(std::string_view payload) {
    VESSIQ_CO_TRY_ASSIGN(std::string frame, encode_frame(payload));
    co_return co_await sink_.write(std::move(frame));
  }
  /// Finishes the send half and waits until the peer acknowledged everything, the finish included.
  rt::Task<Result<void>> close() { co_return co_await sink_.finish(); }

  Sink& sink() { return sink_; }
  Sink release() && { return std::move(sink_); }

 private:
  Sink sink_;
};

/// Reads exactly one frame; the end of the stream before a frame is an error ("stream ended before a frame").
template <class Source>
rt::Task<Result<Bytes>> read_one_frame(FrameReader<Source>& reader) {
  auto frame = co_await reader.next();
  if (!frame)
    co_return fail(std::move(frame).error());
  if (!*frame)
    co_return fail(Error("stream ended before a frame"));
  co_return std::move(**frame);
}

/// Reads every frame until the stream ends and joins the payloads. A read error ends the collection; the
/// frames collected so far are returned together with that error (`error` is set), so a caller can still
/// decode what arrived.
struct JoinedFrames {
  std::string bytes;
  std::size_t frames = 0;
  std::optional<Error> error;
};
template <class Source>
rt::Task<JoinedFrames> read_all_frames_joined(FrameReader<Source>& reader) {
  JoinedFrames out;
  for (;;) {
    auto frame = co_await reader.next();
    if (!frame) {
      out.error = std::move(frame).error();
      co_return out;
    }
    if (!*frame)
      co_return out;
    out.bytes.append((*frame)->view());
    ++out.frames;
  }
}

}  // namespace vessiq::quic
