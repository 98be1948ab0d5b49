#pragma once

// The unpackers of vessiq-peerd. The launcher's real extraction runs the unrar program from the desktop
// program; this tool has none, so an install fails unless the copying test unpacker is chosen.

#include <memory>

#include "peer/face/peer.hpp"

namespace vessiq::peerd {

/// Fails every archive with "no archive extractor in vessiq-peerd (see --test-unpacker)".
std::shared_ptr<peer::install::Unpacker> missing_unpacker();

/// For tests: "extracts" an archive by copying it into the destination under its name without ".ovk".
std::shared_ptr<peer::install::Unpacker> copying_unpacker();

}  // namespace vessiq::peerd
