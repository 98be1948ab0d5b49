#include "peer/net/file_stream.hpp"

#include <fmt/format.h>

#include "json/debug_format.hpp"
#include "log/log.hpp"
#include "peer/relative_path.hpp"
#include "platform/fs.hpp"
#include "quic/error.hpp"
#include "rt/time.hpp"

namespace vessiq::peer::net {

namespace {

constexpr std::string_view kTarget = "vessiq_peer::peer";
constexpr std::size_t kPiece = 1 << 20;

std::string optional_text(const std::optional<std::uint64_t>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

double seconds_since(rt::Clock::time_point start) {
  return std::max(0.0, std::chrono::duration<double>(rt::Clock::now() - start).count());
}

// One piece of the file, read on the blocking pool into `piece`: a buffer the stream gave back keeps its
// size, so it is neither zero-filled nor given fresh pages again. A buffer is sized here, on the task's
// thread, which also frees the pieces the stream is done with: its allocator then hands back warm memory,
// where a blocking thread's would take pages of its own.
rt::Task<Result<std::string>> read_piece(platform::File& file, std::string piece, std::uint64_t offset,
                                         std::size_t size) {
  piece.resize(size);
  co_return co_await rt::spawn_blocking([&file, &piece, offset]() -> Result<std::string> {
    VESSIQ_TRY_ASSIGN(const auto n,
                      file.read_at(offset, std::as_writable_bytes(std::span(piece.data(), piece.size()))));
    piece.resize(n);
    return std::move(piece);
  });
}

}  // namespace

rt::Task<Result<void>> stream_file_range(quic::SendStream& send, std::string peer_label,
                                         std::filesystem::path base_dir, std::string relative_path,
                                         std::uint64_t offset, std::optional<std::uint64_t> length) {
  VESSIQ_CO_TRY_ASSIGN(const auto path, validate_relative_path(base_dir, relative_path));
  const std::string shown = json::bounded_text(path.string());  // the peer named it
  log::debug(kTarget, "{} streaming file bytes for peer: {}, offset: {}, length: {}", peer_label, shown,
             offset, optional_text(length));
  VESSIQ_CO_TRY_ASSIGN(auto file,
                       co_await rt::spawn_blocking([&path] { return platform::File::open_read(path); }));

  std::uint64_t remaining = length.value_or(UINT64_MAX);
  bool completed = length == 0;
  std::uint64_t total = 0;
  const auto start = rt::Clock::now();
  std::uint64_t mark_bytes = 0;
  auto mark_time = start;
  while (remaining > 0) {
    VESSIQ_CO_TRY_ASSIGN(
        auto piece,
        co_await read_piece(file, send.take_spare(), offset + total,
                            static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kPiece))));
    if (piece.empty()) {
      completed = !length.has_value();
      break;
    }
    const auto count = piece.size();
    VESSIQ_CO_TRY(co_await send.write(std::move(piece)));
    remaining -= std::min<std::uint64_t>(remaining, count);
    total += count;
    if (remaining == 0 && length) {
      completed = true;
      break;
    }
    const double since_mark = seconds_since(mark_time);
    if (total - mark_bytes > 10'000'000 && since_mark >= 1.0) {
      log::debug(kTarget, "{} sending file data: {}, MB/s: {:.2f}", peer_label, shown,
                 static_cast<double>(total - mark_bytes) / (since_mark * 1'000'000.0));
      mark_bytes = total;
      mark_time = rt::Clock::now();
    }
  }
  const double elapsed = seconds_since(start);
  const double rate = elapsed > 0 ? static_cast<double>(total) / elapsed / 1'048'576.0 : 0.0;
  log::info(kTarget, "{} finished streaming file bytes: {}, total_bytes: {}, MiB/s: {:.2f}", peer_label,
            shown, total, rate);
  auto closed = co_await send.finish();
  if (closed)
    co_return Result<void>{};
  if (completed && quic::errc_of(closed.error()) == quic::Errc::application_closed) {
    log::debug(kTarget, "{} closed stream after transfer completion: {}", peer_label,
               closed.error().message());
    co_return Result<void>{};
  }
  co_return fail(closed.error());
}

}  // namespace vessiq::peer::net
