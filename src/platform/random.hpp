#pragma once

// Random bytes from the system's generator. One backend per platform (random_posix.cpp here).

#include <span>

namespace vessiq::platform {

/// Fills `bytes` from the system's cryptographic generator; waits for it while it is not yet seeded.
void fill_random(std::span<unsigned char> bytes);

}  // namespace vessiq::platform
