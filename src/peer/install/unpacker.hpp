#pragma once
#include "peer/internal.hpp"

// The extraction interface that the runtime's owner hands in: the install transactions unpack each archive
// through it.

#include <filesystem>

#include "rt/runtime.hpp"
#include "util/error.hpp"

namespace vessiq::peer::install {

/// Extracts archives. One object is shared by the runtime and used from any thread. Success means the
/// archive's contents are in `destination`; an error is passed on by the transactions unchanged.
class Unpacker {
 public:
  virtual ~Unpacker() = default;
  virtual rt::Task<Result<void>> unpack(std::filesystem::path archive, std::filesystem::path destination) = 0;
};

}  // namespace vessiq::peer::install
