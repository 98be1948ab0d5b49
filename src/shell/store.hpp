#pragma once

// The key-value store behind "plugin:store|…": one JSON object per file in the application data folder. Every
// load of the same file answers the same resource id and the same values. Writes happen when the owner calls
// `save` (after its debounce) and at exit; each write replaces the file atomically. A file that is not a JSON
// object is renamed to `broken_path(file)` (replacing an earlier one), logged, and the store starts from its
// defaults. Log target `vessiq_shell`.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "util/error.hpp"

namespace vessiq::shell {

class StoreCollection {
 public:
  explicit StoreCollection(std::filesystem::path folder) : folder_(std::move(folder)) {}

  /// Opens the store of the relative file `path` (defaults first, the file's members over them) and answers
  /// its resource id; a store already open keeps its values. A broken file is moved aside (a failure to move
  /// it is the error).
  Result<std::uint64_t> load(std::string_view path, const json::Value& defaults);

  /// Where the text of a broken store file is kept: the file's name with ".broken" appended.
  static std::filesystem::path broken_path(const std::filesystem::path& file);

  /// The value under `key`, or nullopt when the key is absent.
  Result<std::optional<json::Value>> get(std::uint64_t rid, std::string_view key) const;
  /// Sets `key`, marking the store changed.
  Result<> set(std::uint64_t rid, std::string_view key, json::Value value);
  /// Writes the store's file when it has changed.
  Result<> save(std::uint64_t rid);
  /// Writes every changed store; answers the first failure after trying all.
  Result<> save_all();
  /// The store's auto-save delay in milliseconds, or nullopt when it does not save by itself.
  std::optional<unsigned> auto_save_ms(std::uint64_t rid) const;
  /// Sets the auto-save delay of a store (from the load options).
  void set_auto_save(std::uint64_t rid, std::optional<unsigned> ms);

 private:
  struct Store {
    std::filesystem::path file;
    json::Value values = json::Value::Object{};
    bool dirty = false;
    std::optional<unsigned> auto_save_ms = 100;
  };
  Result<Store*> find(std::uint64_t rid);
  Result<const Store*> find(std::uint64_t rid) const;

  std::filesystem::path folder_;
  std::map<std::uint64_t, Store> stores_;
  std::map<std::filesystem::path, std::uint64_t> by_path_;
  std::uint64_t next_rid_ = 1;
};

}  // namespace vessiq::shell
