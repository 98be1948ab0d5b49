/*
 * Turns a request path into servable content: one lookup picks an entry of the embedded table,
 * then its Brotli stream is expanded and a content type is chosen by suffix. No state is kept
 * between calls. Lookups return pointers into the table itself, so these are valid only while the
 * array behind `files` lives.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace vessiq::shell {

const EmbeddedFile* find_file(const EmbeddedAssets& assets, std::string_view path) {
  // The binary search relies on `files` being sorted by bytes. It yields the first key not less
  // than `path`, which may be a different key or the end, hence both checks below.
  auto it = std::lower_bound(assets.files.begin(), assets.files.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  return it != assets.files.end() && it->path == path ? &*it : nullptr;
}

const EmbeddedFile* resolve_file(const EmbeddedAssets& assets, std::string_view path) {
  if (const auto* f = find_file(assets, path))
    return f;
  std::string base(path);
  if (const auto* f = find_file(assets, base + ".html"))
    return f;
  // Slashes go only after the ".html" attempt, so "/docs/" becomes "/docs" and then
  // "/docs/index.html", without a double slash. "/" becomes empty and finds "/index.html" here.
  while (!base.empty() && base.back() == '/')
    base.pop_back();
  if (const auto* f = find_file(assets, base + "/index.html"))
    return f;
  return find_file(assets, "/index.html");
}

Result<std::string> decompress(const EmbeddedFile& file) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr)
    return fail("cannot create a Brotli decoder");
  std::string out;
  const auto* next_in = reinterpret_cast<const uint8_t*>(file.compressed.data());
  std::size_t avail_in = file.compressed.size();
  std::array<uint8_t, 16384> buf{};
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // The whole input is offered at once, so only a full buffer is a reason to continue. A
  // 20000-byte file arrives as 16384 and then 3616 bytes.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t* next_out = buf.data();
    std::size_t avail_out = buf.size();
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
  }
  BrotliDecoderDestroyInstance(state);
  // A truncated stream ends wanting more input, and leftover `avail_in` means bytes follow the
  // stream's end; both are errors.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0)
    return fail("embedded file {} is not a complete Brotli stream", file.path);
  return out;
}

std::string_view mime_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain"},
      {".wasm", "application/wasm"},
  }};
  for (const auto& [ext, type] : kTypes)
    if (path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext)
      return type;
  return "application/octet-stream";
}

}  // namespace vessiq::shell
