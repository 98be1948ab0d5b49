#pragma once
#include "peer/internal.hpp"

// The log target of the command handlers.

#include <string_view>

namespace vessiq::peer::handlers {

inline constexpr std::string_view kTarget = "vessiq_peer::handlers";

}  // namespace vessiq::peer::handlers
