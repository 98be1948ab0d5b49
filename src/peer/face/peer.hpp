#pragma once

// The peer runtime's face: what the desktop backend and the programs use. The runtime is started with its
// real parts (`startup`), driven by commands and heard through events; a program without the command loop
// fetches a game as the launcher does (`startup::fetch_game`). Every other header under peer/ is the
// runtime's own: include this one from outside it.

#include "peer/command.hpp"
#include "peer/events.hpp"
#include "peer/game_folder.hpp"
#include "peer/handlers/game_dir.hpp"
#include "peer/identity.hpp"
#include "peer/install/migration.hpp"
#include "peer/install/transaction.hpp"
#include "peer/net/network.hpp"
#include "peer/runtime.hpp"
#include "peer/startup/fetch.hpp"
#include "peer/startup/parts.hpp"
#include "peer/startup/program.hpp"

namespace vessiq::peer {

using handlers::same_game_dir;

}  // namespace vessiq::peer
