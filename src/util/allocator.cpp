// Linked into every program (outside sanitizer builds): mimalloc becomes the process-wide allocator.
// Its new/delete overrides route C++ allocations to it; linking the shared library first covers malloc.
#include <mimalloc-new-delete.h>
#include <mimalloc.h>

#include <cstdlib>

namespace {

// Large buffers are often freed on another thread than the one that takes the next (a piece read on the
// blocking pool is freed on its connection's thread once acknowledged). mimalloc gives freed pages back to
// the system after 25 ms, so such a buffer came back as fresh pages, each one faulted in again. Pages freed
// are kept for a second instead: memory stays bounded by what the program used in its last second.
// MIMALLOC_DECOMMIT_DELAY in the environment still decides when set.
constexpr long kDecommitDelayMs = 1000;

struct StartupSettings {
  StartupSettings() {
    if (std::getenv("MIMALLOC_DECOMMIT_DELAY") == nullptr)
      mi_option_set(mi_option_decommit_delay, kDecommitDelayMs);
  }
};

const StartupSettings startup_settings;

}  // namespace
