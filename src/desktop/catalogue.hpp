#pragma once

// The catalogue load: "game.db" among the resources, read once per run into `games` and `catalog_ids`.
// Log target `vessiq_desktop`.

#include "desktop/app_handle.hpp"

namespace vessiq::desktop {

/// The message of the failure that ends the command which needed the catalogue.
inline constexpr const char* kCatalogueRequired = "game.db resource is required - cannot continue";

/// Reads the catalogue while `games` is empty (otherwise does nothing) and replaces `games`, then
/// `catalog_ids`. A resource folder that cannot be found or a catalogue that cannot be read is logged and
/// returned as the error `kCatalogueRequired`, with nothing changed; the caller's command must end there. Its
/// cause says why: the file's path and the reader's error, or the shell's error.
rt::Task<Result<void>> load_ovk_catalogue(AppHandle app);

}  // namespace vessiq::desktop
