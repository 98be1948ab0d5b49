/*
 * Packs payloads into length-prefixed frames and recovers them from a stream cut at arbitrary
 * points. The decoder queues blocks as they arrive and keeps a read position in the front one;
 * `next` consumes nothing until a whole frame is buffered. An oversized length fails the decoder
 * for good. The budget is a lock-free count of bytes left.
 */
#include "quic/frame.hpp"

#include <algorithm>
#include <cstring>

namespace vessiq::quic {

namespace {

Error frame_too_big() {
  return make_error(Errc::frame_too_big, "frame size too big");
}

// The big-endian length field of a frame of `len` bytes at `out`.
void put_header(char* out, std::size_t len) {
  const auto n = static_cast<std::uint32_t>(len);
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
}

}  // namespace

Result<std::string> encode_frame(std::string_view payload) {
  if (payload.size() > kMaxFrameLen)
    return fail(frame_too_big());
  std::string out;
  out.resize(kFrameHeaderLen + payload.size());
  put_header(out.data(), payload.size());
  if (!payload.empty())
    std::memcpy(out.data() + kFrameHeaderLen, payload.data(), payload.size());
  return out;
}

std::vector<std::string> encode_frames(std::string_view payload, std::size_t block_len) {
  // Below 4, `block_len - block.size()` would wrap around for the first block, which already holds
  // the header, and the entire frame would land in it.
  block_len = std::max<std::size_t>(block_len, 2 * kFrameHeaderLen);
  std::vector<std::string> blocks;
  // Testing at the end lets an empty payload still yield one block, a header with length 0.
  do {
    std::string_view frame = payload.substr(0, kMaxFrameLen);
    payload.remove_prefix(frame.size());
    std::string block(kFrameHeaderLen, '\0');
    put_header(block.data(), frame.size());
    // With `block_len` 8, a 10-byte frame becomes blocks of 8 (header and 4 bytes) and 6.
    do {
      const auto part = frame.substr(0, block_len - block.size());
      block.append(part);
      frame.remove_prefix(part.size());
      blocks.push_back(std::move(block));
      block.clear();
    } while (!frame.empty());
  } while (!payload.empty());
  return blocks;
}

void FrameDecoder::feed(std::string_view bytes) {
  if (!bytes.empty())
    feed(std::string(bytes));
}

void FrameDecoder::feed(std::string&& bytes) {
  if (bytes.empty())
    return;
  buffered_ += bytes.size();
  blocks_.push_back(std::move(bytes));
}

// The caller must have checked that `n` bytes are buffered, since the loop takes `front()` without
// testing for an empty queue.
std::size_t FrameDecoder::copy_out(char* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const std::string& front = blocks_.front();
    const std::size_t take = std::min(n - done, front.size() - head_offset_);
    std::memcpy(out + done, front.data() + head_offset_, take);
    done += take;
    head_offset_ += take;
    // Dropping a used-up block at once resets the offset to 0, which `next` needs to take over a
    // following block whole.
    if (head_offset_ == front.size()) {
      blocks_.pop_front();
      head_offset_ = 0;
    }
  }
  buffered_ -= n;
  return done;
}

Result<std::optional<Bytes>> FrameDecoder::next() {
  if (failed_)
    return fail(frame_too_big());
  if (buffered_ < kFrameHeaderLen)
    return std::optional<Bytes>();
  // Peek at the header without consuming it: it may span blocks.
  unsigned char header[kFrameHeaderLen];
  {
    // The offset applies to the front block only: with blocks of 3 and 5 bytes and offset 1, this
    // takes 2 bytes from each.
    std::size_t got = 0, offset = head_offset_;
    for (auto it = blocks_.begin(); got < kFrameHeaderLen; ++it, offset = 0) {
      const std::size_t take = std::min(kFrameHeaderLen - got, it->size() - offset);
      std::memcpy(header + got, it->data() + offset, take);
      got += take;
    }
  }
  const std::uint32_t len = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                            (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  if (len > kMaxFrameLen) {
    failed_ = true;
    return fail(frame_too_big());
  }
  // The header stays queued, so the next call parses it again.
  if (buffered_ < kFrameHeaderLen + len)
    return std::optional<Bytes>();
  char skip[kFrameHeaderLen];
  copy_out(skip, kFrameHeaderLen);
  // A whole block that is exactly the payload is taken over without copying.
  if (len > 0 && head_offset_ == 0 && blocks_.front().size() == len) {
    std::string payload = std::move(blocks_.front());
    blocks_.pop_front();
    buffered_ -= len;
    return std::optional<Bytes>(Bytes(std::move(payload)));
  }
  std::string payload(len, '\0');
  copy_out(payload.data(), len);
  return std::optional<Bytes>(Bytes(std::move(payload)));
}

Result<void> FrameDecoder::finish() const {
  if (failed_)
    return fail(frame_too_big());
  if (buffered_ != 0)
    return fail(make_error(Errc::truncated, "bytes remaining on stream"));
  return {};
}

bool FrameBudget::take(std::size_t n) {
  std::size_t left = left_.load(std::memory_order_relaxed);
  do {
    // A failed exchange reloads `left`, so this test runs again on the fresh value and the
    // subtraction cannot wrap.
    if (left < n)
      return false;
  } while (!left_.compare_exchange_weak(left, left - n, std::memory_order_relaxed));
  return true;
}

}  // namespace vessiq::quic
