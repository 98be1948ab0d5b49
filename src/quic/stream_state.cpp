// One stream's send and receive buffers: what goes to ngtcp2 next, and what its acknowledgements free.

#include "quic/detail.hpp"

namespace vessiq::quic::detail {

// Only looks ahead; `sent` moves the position once it is known how much was taken. The vectors
// point into the chunks, which must stay in place meanwhile.
StreamCore::Gathered StreamCore::gather(std::span<ngtcp2_vec> vecs) const {
  Gathered out;
  std::size_t idx = send_index, pos = send_pos;
  std::uint64_t total = 0;
  while (out.count < vecs.size() && idx < chunks.size()) {
    const std::string& chunk = chunks[idx];
    vecs[out.count].base = reinterpret_cast<std::uint8_t*>(const_cast<char*>(chunk.data())) + pos;
    vecs[out.count].len = chunk.size() - pos;
    total += vecs[out.count].len;
    ++out.count;
    ++idx;
    pos = 0;
  }
  // The finish is offered only if these vectors reach the end: with 5,000 bytes written and 3,000
  // sent, gathering 1,500 offers none, gathering 2,000 does.
  out.fin = fin_requested && !fin_sent && sent_offset + total == write_offset;
  return out;
}

// `bytes` may be less than was gathered. With chunks of 1,000 and 500 and `send_pos` 900, sending
// 300 ends at position 200 of the second.
void StreamCore::sent(std::size_t bytes, bool fin_offered) {
  sent_offset += bytes;
  for (std::size_t n = bytes; n > 0;) {
    const std::size_t left = chunks[send_index].size() - send_pos;
    if (n < left) {
      send_pos += n;
      n = 0;
    } else {
      n -= left;
      ++send_index;
      send_pos = 0;
    }
  }
  if (fin_offered && sent_offset == write_offset) {
    fin_sent = true;
    fin_with_last_byte = bytes > 0;
  }
}

// Returns the bytes freed, in whole chunks only: with chunks of 1,000 and 500, an acknowledgement
// up to 1,200 frees 1,000.
std::uint64_t StreamCore::acked(std::uint64_t offset, std::uint64_t length) {
  acked_offset = std::max(acked_offset, offset + length);
  const std::uint64_t base = base_offset;
  while (!chunks.empty() && base_offset + chunks.front().size() <= acked_offset) {
    base_offset += chunks.front().size();
    if (keep_spare && spare.size() < kMaxSpare)
      spare.push_back(std::move(chunks.front()));
    chunks.pop_front();
    if (send_index > 0)
      --send_index;
  }
  if (fin_sent) {
    // A zero-length acknowledgement is always the frame that carried the finish; otherwise the frame that
    // ended at the final size carried it when the finish went out with the last byte.
    if (length == 0 || (offset + length == write_offset && fin_with_last_byte))
      fin_frame_acked = true;
    if (fin_frame_acked && acked_offset >= write_offset)
      fin_acked = true;
  }
  return base_offset - base;
}

// Sent bytes stay for retransmission, so a partly sent chunk is cut at `send_pos`. `write_offset`
// falls back to match, and the result is the buffer space released.
std::uint64_t StreamCore::drop_unsent() {
  std::size_t keep = send_index;
  if (send_pos > 0) {
    chunks[keep].resize(send_pos);
    ++keep;
  }
  chunks.erase(chunks.begin() + static_cast<std::ptrdiff_t>(keep), chunks.end());
  send_index = keep;
  send_pos = 0;
  const std::uint64_t unsent = write_offset - sent_offset;
  write_offset = sent_offset;
  return unsent;
}

std::uint64_t StreamCore::drop_all() {
  const std::uint64_t dropped = buffered();
  chunks.clear();
  base_offset = write_offset;
  send_index = send_pos = 0;
  return dropped;
}

std::uint64_t StreamCore::unread() const {
  std::uint64_t n = 0;
  for (const auto& block : blocks)
    n += block.size();
  return n;
}

}  // namespace vessiq::quic::detail
