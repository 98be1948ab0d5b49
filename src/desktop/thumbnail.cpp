#include "desktop/thumbnail.hpp"

#include "platform/fs.hpp"
#include "platform/win_path.hpp"
#include "util/base64.hpp"

namespace vessiq::desktop {

rt::Task<Result<std::string>> get_game_thumbnail(AppHandle app, std::string game_id) {
  // The id names a file: only a plain name reaches the path, so "../x" or "/etc/x" cannot.
  if (!platform::winpath::is_plain_game_id(game_id))
    co_return fail("invalid game id for a thumbnail: \"{}\"", game_id);
  auto resources = app.services->resource_dir();
  if (!resources)
    co_return fail(resources.error());
  auto bytes = platform::read_file(*resources / "assets" / (game_id + ".jpg"));
  if (!bytes)
    co_return fail(bytes.error());
  co_return "data:image/jpeg;base64," + base64::encode(*bytes);
}

}  // namespace vessiq::desktop
