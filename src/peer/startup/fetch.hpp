#pragma once
#include "peer/internal.hpp"

// One game fetched as the launcher's download fetches it, for a program without the runtime's command loop:
// the file lists of the given peers gathered and merged by the runtime's own file-list code, the file sizes
// their majority settles, then the download over QUIC.

#include <filesystem>
#include <string>
#include <vector>

#include "peer/net/network.hpp"
#include "rt/cancel.hpp"

namespace vessiq::peer::startup {

/// Downloads `game` from `peers` (each taken to offer it) into `game_dir`/`game`. A cancellation of `cancel`
/// ends the download and cleans up the game's folder as the launcher's does.
rt::Task<Result<void>> fetch_game(net::SharedNetwork network, std::string game,
                                  std::vector<proto::SocketAddr> peers, std::filesystem::path game_dir,
                                  rt::CancellationToken cancel);

}  // namespace vessiq::peer::startup
