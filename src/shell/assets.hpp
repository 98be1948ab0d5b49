#pragma once

// The embedded front-end files: a table from path key ("/index.html", "/assets/…") to the
// file's bytes compressed as one Brotli stream, sorted by key at build time, plus the script hash sources.
// The shell looks a request path up with its fallback order and decompresses when serving.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace vessiq::shell {

/// One embedded file: its key and its Brotli stream.
struct EmbeddedFile {
  std::string_view path;
  std::span<const unsigned char> compressed;
};

/// The set the build embeds. `files` is sorted by `path` (byte order).
struct EmbeddedAssets {
  std::span<const EmbeddedFile> files;
  /// "'sha256-…'" for every ".js" file, in the build tool's order.
  std::span<const std::string_view> script_hashes;
};

/// The file stored under exactly `path`, or nullptr.
const EmbeddedFile* find_file(const EmbeddedAssets& assets, std::string_view path);

/// The file that answers a request for `path`: the path itself, then with ".html" appended, then with
/// "/index.html" appended, at last the entry page "/index.html". Nullptr only when the set has no entry page.
const EmbeddedFile* resolve_file(const EmbeddedAssets& assets, std::string_view path);

/// The file's original bytes.
Result<std::string> decompress(const EmbeddedFile& file);

/// The content type served for a path, by its extension ("text/javascript" for scripts).
std::string_view mime_type(std::string_view path);

}  // namespace vessiq::shell
