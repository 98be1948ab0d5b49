#pragma once

// The peer runtime's face: what the desktop backend and the programs use. The runtime is started with its
// real parts (`startup`), driven by commands and heard through events; a program without the command loop
// fetches a game as the launcher does (`startup::fetch_game`). Every other header under peer/ is the
// runtime's own, and refuses to compile outside it (peer/internal.hpp): include this one instead.

#define VESSIQ_PEER_FACE
#include "peer/command.hpp"
#include "peer/events.hpp"
#include "peer/game_folder.hpp"
#include "peer/identity.hpp"
#include "peer/install/migration.hpp"
#include "peer/install/unpacker.hpp"
#include "peer/net/network.hpp"
#include "peer/runtime.hpp"
#include "peer/startup/fetch.hpp"
#include "peer/startup/parts.hpp"
#include "peer/startup/program.hpp"
#undef VESSIQ_PEER_FACE
