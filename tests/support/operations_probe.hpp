#pragma once

// Direct access to an operation registry's maps, for tests that set up or hold them as no caller can.

#include "peer/operations.hpp"

namespace vessiq::peer {

struct OperationRegistryProbe {
  static rt::RwLock<ActiveOperationsMap>& operations(OperationRegistry& registry) {
    return registry.operations_;
  }
  static rt::RwLock<ActiveDownloadsMap>& downloads(OperationRegistry& registry) {
    return registry.downloads_;
  }
};

}  // namespace vessiq::peer
