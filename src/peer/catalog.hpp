#pragma once
#include "peer/internal.hpp"

// The catalogue's game ids: the games this launcher may list, serve, download and install.

#include <set>
#include <string>

namespace vessiq::peer {

/// Game ids of the catalogue, compared as exact text.
using CatalogIds = std::set<std::string>;

}  // namespace vessiq::peer
