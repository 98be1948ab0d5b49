/*
 * Converts the library index to and from JSON and moves it between memory and disk. Each type has
 * a writer that emits its keys in a fixed order and a reader that picks the member by its position
 * in a field table, so table, writer and reader must change together. Loading falls back to an
 * empty index, while saving goes through a temporary file that replaces the old one. Both derive
 * the same temporary name from the index path, so a load must not overlap a save: it would delete
 * the file being written.
 */
#include "peer/library/index.hpp"

#include <array>

#include "log/log.hpp"
#include "platform/fs.hpp"

namespace vessiq::peer::library {
namespace {

constexpr std::string_view kTarget = "vessiq_peer::local_games";

// A name's position in such a list is the `field` number its reader receives: "revision" is 0,
// "games" is 1.
constexpr std::array<std::string_view, 2> kIndexFields{"revision", "games"};
constexpr json::StructInfo kIndex{"struct LibraryIndex", "struct LibraryIndex with 2 elements", kIndexFields};

constexpr std::array<std::string_view, 2> kEntryFields{"summary", "fingerprint"};
constexpr json::StructInfo kEntry{"struct GameIndexEntry", "struct GameIndexEntry with 2 elements",
                                  kEntryFields};

constexpr std::array<std::string_view, 4> kFingerprintFields{"ovk_files", "version_mtime", "version_contents",
                                                             "local_dir_present"};
// The mask has one bit for each field of optional type, counted by position: `version_mtime` (1)
// and `version_contents` (2) give 2 | 4 = 6. Reordering the names means moving the bits as well.
constexpr json::StructInfo kFingerprint{"struct GameFingerprint", "struct GameFingerprint with 4 elements",
                                        kFingerprintFields, (1u << 1) | (1u << 2)};

constexpr std::array<std::string_view, 3> kOvkFields{"name", "size", "mtime"};
// Bit 2 (value 4) stands for `mtime`, the one optional member here.
constexpr json::StructInfo kOvk{"struct OvkFingerprint", "struct OvkFingerprint with 3 elements", kOvkFields,
                                1u << 2};

// An absent value is written as null instead of leaving the key out, so none stays distinct from 0
// and each object carries its full set of members.
void write_optional_u64(json::Writer& w, const std::optional<std::uint64_t>& value) {
  if (value) {
    w.uint(*value);
  } else {
    w.null();
  }
}

std::optional<std::uint64_t> read_optional_u64(json::Reader& r) {
  return r.read_optional([](json::Reader& r) { return r.read_u64(); });
}

}  // namespace

fs::path library_index_path(const fs::path& state_dir) {
  return state_dir / "local_library" / "index.json";
}

void write_json(json::Writer& w, const OvkFingerprint& ovk) {
  w.begin_object();
  w.key("name");
  w.string(ovk.name);
  w.key("size");
  w.uint(ovk.size);
  w.key("mtime");
  write_optional_u64(w, ovk.mtime);
  w.end_object();
}

void write_json(json::Writer& w, const GameFingerprint& fp) {
  w.begin_object();
  w.key("ovk_files");
  w.begin_array();
  for (const auto& ovk : fp.ovk_files)
    write_json(w, ovk);
  w.end_array();
  w.key("version_mtime");
  write_optional_u64(w, fp.version_mtime);
  w.key("version_contents");
  if (fp.version_contents) {
    w.string(*fp.version_contents);
  } else {
    w.null();
  }
  w.key("local_dir_present");
  w.boolean(fp.local_dir_present);
  w.end_object();
}

void write_json(json::Writer& w, const GameIndexEntry& entry) {
  w.begin_object();
  w.key("summary");
  proto::write_json(w, entry.summary);
  w.key("fingerprint");
  write_json(w, entry.fingerprint);
  w.end_object();
}

void write_json(json::Writer& w, const LibraryIndex& index) {
  w.begin_object();
  w.key("revision");
  w.uint(index.revision);
  w.key("games");
  w.begin_object();
  // The map iterates in order of game id, so equal indexes give identical text.
  for (const auto& [id, entry] : index.games) {
    w.key(id);
    write_json(w, entry);
  }
  w.end_object();
  w.end_object();
}

OvkFingerprint read_ovk_fingerprint(json::Reader& r) {
  OvkFingerprint ovk;
  r.read_struct(kOvk, [&](json::Reader& r, std::size_t field) {
    switch (field) {
      case 0:
        ovk.name = r.read_string();
        break;
      case 1:
        ovk.size = r.read_u64();
        break;
      // This branch takes position 2, but a field appended to the table would land here too until
      // it gets a case of its own.
      default:
        ovk.mtime = read_optional_u64(r);
    }
  });
  return ovk;
}

GameFingerprint read_game_fingerprint(json::Reader& r) {
  GameFingerprint fp;
  r.read_struct(kFingerprint, [&](json::Reader& r, std::size_t field) {
    switch (field) {
      case 0:
        // The list keeps the order it has in the file. `scan_game_root` compares it with a freshly
        // sorted one, so an index saved with unsorted archives would have its summary rebuilt at
        // the next scan.
        fp.ovk_files = r.read_vec<OvkFingerprint>(read_ovk_fingerprint);
        break;
      case 1:
        fp.version_mtime = read_optional_u64(r);
        break;
      case 2:
        fp.version_contents = r.read_optional_string();
        break;
      default:
        fp.local_dir_present = r.read_bool();
    }
  });
  return fp;
}

GameIndexEntry read_game_index_entry(json::Reader& r) {
  GameIndexEntry entry;
  r.read_struct(kEntry, [&](json::Reader& r, std::size_t field) {
    if (field == 0) {
      entry.summary = proto::read_game_summary(r);
    } else {
      entry.fingerprint = read_game_fingerprint(r);
    }
  });
  return entry;
}

LibraryIndex read_library_index(json::Reader& r) {
  LibraryIndex index;
  r.read_struct(kIndex, [&](json::Reader& r, std::size_t field) {
    if (field == 0) {
      index.revision = r.read_u64();
    } else {
      // A repeated game id is no failure: the later entry replaces the earlier one.
      r.read_map(
          [&](json::Reader& r, std::string id) { index.games[std::move(id)] = read_game_index_entry(r); });
    }
  });
  return index;
}

std::string serialize_library_index(const LibraryIndex& index) {
  std::string out;
  json::Writer w(out, json::Style::Pretty);
  write_json(w, index);
  return out;
}

json::ParseResult<LibraryIndex> parse_library_index(std::string_view text) {
  return json::decode(text, read_library_index);
}

// After any failure the caller goes on with revision 0 and no games. `scan_game_root` then finds
// no stored entry, so each game folder it accepts costs one full walk before the index is filled
// again.
LibraryIndex load_library_index_blocking(const fs::path& index_path) {
  const fs::path temp = platform::temp_path_for(index_path);
  // A leftover here comes from a save that stopped before its rename. It may be incomplete, so it
  // is deleted and never read as the index.
  if (auto removed = platform::remove_file(temp)) {
    log::debug(kTarget, "Removed stale library index temp file {}", temp.string());
  } else if (!removed.error().is_not_found()) {
    log::warn(kTarget, "Failed to remove stale library index temp file {}: {}", temp.string(),
              removed.error());
  }
  auto text = platform::read_utf8_file(index_path);
  if (!text) {
    if (!text.error().is_not_found())
      log::warn(kTarget, "Failed to read library index {}: {}", index_path.string(), text.error());
    return {};
  }
  auto index = parse_library_index(*text);
  if (!index) {
    log::warn(kTarget, "Failed to parse library index {}: {}", index_path.string(), index.error().text());
    return {};
  }
  return std::move(*index);
}

Result<void> save_library_index_blocking(const fs::path& index_path, const LibraryIndex& index) {
  // The temporary file is written beside the index, so the folder has to exist first, as it may
  // not on the first save.
  VESSIQ_TRY(platform::create_dir_all(index_path.parent_path()));
  // The whole text is built in memory before any file is written, so the index on disk is replaced
  // by a complete document or not at all.
  const std::string data = serialize_library_index(index);
  VESSIQ_TRY(platform::write_replace(index_path, platform::temp_path_for(index_path), data));
  // The file is replaced from here on: a folder that cannot be flushed leaves it saved, perhaps not yet on
  // disk.
  if (auto synced = platform::sync_dir(index_path.parent_path()); !synced)
    log::warn(kTarget, "Saved library index {} but failed to flush its folder: {}", index_path.string(),
              synced.error());
  return {};
}

// The jobs are named before the co_await: g++ 12 destroys a closure temporary passed there twice.
rt::Task<LibraryIndex> load_library_index(fs::path index_path) {
  // Capturing by reference works because `index_path` is a by-value parameter: it lives in the
  // coroutine's frame, which stays suspended at the co_await while the job runs on another thread.
  auto job = [&index_path] { return load_library_index_blocking(index_path); };
  co_return co_await rt::spawn_blocking(std::move(job));
}

// The index is taken by value, so the caller can go on changing its own while the blocking pool
// serializes this one. Passing a reference would let the two threads meet on the same map.
rt::Task<Result<void>> save_library_index(fs::path index_path, LibraryIndex index) {
  auto job = [&index_path, &index] { return save_library_index_blocking(index_path, index); };
  co_return co_await rt::spawn_blocking(std::move(job));
}

}  // namespace vessiq::peer::library
