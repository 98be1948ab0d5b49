#pragma once
#include "peer/internal.hpp"

// Raw file bytes on a stream's send half, answering the two file requests of the peer protocol.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "quic/quic.hpp"
#include "rt/runtime.hpp"
#include "util/error.hpp"

namespace vessiq::peer::net {

/// Sends `length` bytes of the file from `offset` (the rest of the file when no length is given), then
/// finishes the send half. The path is checked against `base_dir` first. Fails with the underlying error's
/// message.
rt::Task<Result<void>> stream_file_range(quic::SendStream& send, std::string peer_label,
                                         std::filesystem::path base_dir, std::string relative_path,
                                         std::uint64_t offset, std::optional<std::uint64_t> length);

}  // namespace vessiq::peer::net
