/*
 * Keeps JSON key-value stores in memory, each backed by a file below one folder. `load` opens a
 * store and returns a numeric id, which the other operations use to find it. Changes made by `set`
 * stay in memory and mark the store dirty until `save` writes the whole file. Loading the same
 * file again returns the same id, so its users share one set of values.
 */
#include "shell/store.hpp"

#include <fstream>
#include <sstream>

#include "log/log.hpp"
#include "platform/fs.hpp"

namespace vessiq::shell {

namespace {

constexpr std::string_view kTarget = "vessiq_shell";

// The file's members, or why they cannot be used.
Result<json::Value::Object> read_members(const std::string& text) {
  auto parsed = json::parse(text);
  if (!parsed)
    return fail("{}", parsed.error().text());
  if (!parsed->is_object())
    return fail("the file does not hold an object");
  return parsed->as_object();
}

}  // namespace

// Appends to the whole name, so "a.json" becomes "a.json.broken" in the same folder.
std::filesystem::path StoreCollection::broken_path(const std::filesystem::path& file) {
  auto aside = file;
  aside += ".broken";
  return aside;
}

Result<std::uint64_t> StoreCollection::load(std::string_view path, const json::Value& defaults) {
  std::filesystem::path rel(path);
  if (rel.empty() || rel.is_absolute())
    return fail("store path {} must be a relative file name", path);
  // Every component is checked before normalising, so "a/../b" is refused although it would end up
  // inside the folder.
  for (const auto& part : rel)
    if (part == "..")
      return fail("store path {} must stay inside the application data folder", path);
  auto file = (folder_ / rel).lexically_normal();
  // Normalising makes "a/./b" and "a/b" one entry. For a store that is already open, the defaults
  // passed now are ignored and the file is not read again.
  if (auto it = by_path_.find(file); it != by_path_.end())
    return it->second;

  Store store;
  store.file = file;
  if (defaults.is_object())
    store.values = defaults;
  std::ifstream in(file, std::ios::binary);
  if (in) {
    std::stringstream buf;
    buf << in.rdbuf();
    auto members = read_members(buf.str());
    if (members) {
      // File members override defaults one top-level key at a time: defaults {a:1, b:2} and a file
      // {b:3, c:4} give {a:1, b:3, c:4}. Nested objects are replaced whole, not merged.
      for (auto& [k, v] : *members)
        store.values[k] = v;
    } else {
      // The broken text is kept beside the store, which starts from its defaults; its next write makes a new
      // file. When the text cannot be moved aside the store stays closed, so that no write replaces it.
      in.close();
      const auto aside = broken_path(file);
      if (auto moved = platform::rename_and_sync(file, aside); !moved)
        return fail(
            moved.error().context(fmt::format("store file {} is broken ({}) and cannot be moved aside",
                                              file.string(), members.error().message())));
      log::warn(kTarget, "Store file {} could not be read ({}); moved it to {} and started from the defaults",
                file.string(), members.error().message(), aside.string());
    }
  }
  // The id is taken and both maps are filled only after every failure exit, so a failed load
  // leaves no entry behind and can be tried again.
  std::uint64_t rid = next_rid_++;
  stores_.emplace(rid, std::move(store));
  by_path_.emplace(file, rid);
  return rid;
}

Result<StoreCollection::Store*> StoreCollection::find(std::uint64_t rid) {
  auto it = stores_.find(rid);
  if (it == stores_.end())
    return fail("resource id {} is invalid", rid);
  return &it->second;
}

Result<const StoreCollection::Store*> StoreCollection::find(std::uint64_t rid) const {
  auto it = stores_.find(rid);
  if (it == stores_.end())
    return fail("resource id {} is invalid", rid);
  return &it->second;
}

// A missing key gives an empty optional, while a key that holds null gives an optional containing
// null. An error means that the id is unknown.
Result<std::optional<json::Value>> StoreCollection::get(std::uint64_t rid, std::string_view key) const {
  VESSIQ_TRY_ASSIGN(const Store* s, find(rid));
  if (const json::Value* v = s->values.find(key))
    return std::optional<json::Value>(*v);
  return std::optional<json::Value>();
}

Result<> StoreCollection::set(std::uint64_t rid, std::string_view key, json::Value value) {
  VESSIQ_TRY_ASSIGN(Store * s, find(rid));
  s->values[key] = std::move(value);
  // Set even when the new value equals the old one, so the next save still writes.
  s->dirty = true;
  return {};
}

Result<> StoreCollection::save(std::uint64_t rid) {
  VESSIQ_TRY_ASSIGN(Store * s, find(rid));
  if (!s->dirty)
    return {};
  if (auto made = platform::create_dir_all(s->file.parent_path()); !made)
    return fail(made.error().context("cannot create " + s->file.parent_path().string()));
  // The file is flushed before the rename and the folder after it, so a crash leaves the old or the new
  // store.
  if (auto written = platform::write_atomic(s->file, json::to_string_pretty(s->values) + '\n'); !written)
    return fail(written.error().context("cannot replace " + s->file.string()));
  // Cleared only after the write succeeded; after a failure the store stays dirty and a later save
  // tries again.
  s->dirty = false;
  return {};
}

Result<> StoreCollection::save_all() {
  Result<> first;
  for (auto& [rid, store] : stores_) {
    auto r = save(rid);
    // `first` tests true until an error is kept, so a failing store does not stop the others from
    // being saved, and the earliest error is the one returned.
    if (!r && first)
      first = std::move(r);
  }
  return first;
}

// An empty result means either an unknown id or a store without a delay; set_auto_save likewise
// ignores an unknown id.
std::optional<unsigned> StoreCollection::auto_save_ms(std::uint64_t rid) const {
  auto it = stores_.find(rid);
  return it == stores_.end() ? std::nullopt : it->second.auto_save_ms;
}

void StoreCollection::set_auto_save(std::uint64_t rid, std::optional<unsigned> ms) {
  if (auto it = stores_.find(rid); it != stores_.end())
    it->second.auto_save_ms = ms;
}

}  // namespace vessiq::shell
