/*
 * Fills the two shared catalogue slots from a file read on the blocking pool: the rows become a
 * catalogue, and its ids are copied into a set of their own. Every step that can fail comes before
 * the first write.
 */
#include "desktop/catalogue.hpp"

#include "compat/catalogue_reader.hpp"
#include "log/log.hpp"

namespace vessiq::desktop {

namespace {

constexpr std::string_view kTarget = "vessiq_desktop";

// The fatal error, with what went wrong as its cause.
Error catalogue_required(const std::string& why) {
  return Error(why).context(kCatalogueRequired);
}

}  // namespace

rt::Task<Result<void>> load_ovk_catalogue(AppHandle app) {
  // The read guard is a temporary that ends with this condition, so the write lock taken further
  // down does not wait on it.
  if (!(co_await app.state.games->read())->games.empty())
    co_return Result<void>{};
  auto resources = app.services->resource_dir();
  if (!resources) {
    log::error(kTarget, "Failed to resolve game.db resource: {}", resources.error());
    co_return fail(catalogue_required(resources.error().chain()));
  }
  const auto path = *resources / "game.db";
  auto read = [path] { return compat::read_ovk_games(path); };
  auto rows = co_await rt::spawn_blocking(std::move(read));
  if (!rows) {
    log::error(kTarget, "Failed to load OVK games: {}", rows.error());
    co_return fail(catalogue_required(path.string() + ": " + rows.error().chain()));
  }
  log::info(kTarget, "Loaded {} OVK games from game.db", rows->size());
  db::GameDb catalogue = compat::ovk_catalogue(*rows);
  // Collected before the catalogue is moved into its slot, since a moved-from map cannot be relied
  // on to hold its entries.
  peer::CatalogIds ids;
  for (const auto& [id, game] : catalogue.games)
    ids.insert(id);
  *co_await app.state.games->write() = std::move(catalogue);
  *co_await app.state.catalog_ids->write() = std::move(ids);
  co_return Result<void>{};
}

}  // namespace vessiq::desktop
