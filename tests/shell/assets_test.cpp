/*
 * Compares the user interface embedded in the binary with the built files on disk, and checks how
 * request paths are turned into files. Lookup comes in two forms: an exact search by path, and a
 * resolve that falls back to other pages. Either gives a file whose Brotli bytes must be
 * decompressed before use. The remaining tests cover script hashes, MIME types and a damaged
 * stream, with small handmade tables where the real one would not show the case.
 */
#include "shell/assets.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "app/app_context.hpp"

namespace vessiq::shell {
namespace {

namespace fs = std::filesystem;

// Opened in binary mode because the result is compared byte for byte with the embedded copy.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const EmbeddedAssets& ui() {
  return app::kEmbeddedUi;
}

// Uses two different marker strings, so a failed comparison shows whether the path had no file or
// its stream could not be decompressed.
std::string served(std::string_view path) {
  const EmbeddedFile* f = resolve_file(ui(), path);
  if (f == nullptr)
    return "<none>";
  auto bytes = decompress(*f);
  return bytes ? *bytes : "<broken>";
}

TEST(EmbeddedAssets, EveryBuiltFileIsServedByteIdentical) {
  fs::path dist = VESSIQ_UI_DIST;
  std::set<std::string> on_disk;
  for (const auto& e : fs::recursive_directory_iterator(dist)) {
    if (!e.is_regular_file())
      continue;
    std::string key = "/" + fs::relative(e.path(), dist).generic_string();
    on_disk.insert(key);
    const EmbeddedFile* f = find_file(ui(), key);
    ASSERT_NE(f, nullptr) << key;
    auto bytes = decompress(*f);
    ASSERT_TRUE(bytes) << key;
    EXPECT_EQ(*bytes, read(e.path())) << key;
    // Compression may add a few bytes to tiny or already packed files such as fonts, so up to 15
    // bytes of growth are allowed.
    EXPECT_LT(f->compressed.size(), bytes->size() + 16) << key;
  }
  std::set<std::string> embedded;
  for (const auto& f : ui().files)
    embedded.insert(std::string(f.path));
  // The loop above finds files on disk that were not embedded; this equality also catches embedded
  // files that no longer exist on disk.
  EXPECT_EQ(embedded, on_disk);
  EXPECT_TRUE(std::is_sorted(ui().files.begin(), ui().files.end(),
                             [](const EmbeddedFile& a, const EmbeddedFile& b) { return a.path < b.path; }));
}

TEST(EmbeddedAssets, FallbacksAnswerWithTheEntryPage) {
  std::string entry = served("/index.html");
  // Has to hold before the comparisons below: if the entry page were missing, each call would
  // return the same marker and they would all agree.
  ASSERT_NE(entry.find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_EQ(served("/"), entry);
  EXPECT_EQ(served(""), entry);
  EXPECT_EQ(served("/no/such/page"), entry);
  EXPECT_EQ(served("/assets/missing.js"), entry);
}

TEST(EmbeddedAssets, FallbackOrderTriesHtmlThenIndex) {
  static const unsigned char kEmpty[] = {0x06};  // an empty Brotli stream
  // Listed in ascending path order, as the real table is required to be.
  const EmbeddedFile files[] = {
      {"/about.html", kEmpty}, {"/docs/index.html", kEmpty}, {"/index.html", kEmpty}};
  EmbeddedAssets set{files, {}};
  EXPECT_EQ(resolve_file(set, "/about")->path, "/about.html");
  // There is no /docs.html, so the folder's index page answers, with or without a trailing slash.
  // A path that matches nothing, like /x, ends at the root index page.
  EXPECT_EQ(resolve_file(set, "/docs")->path, "/docs/index.html");
  EXPECT_EQ(resolve_file(set, "/docs/")->path, "/docs/index.html");
  EXPECT_EQ(resolve_file(set, "/x")->path, "/index.html");
  auto bytes = decompress(files[0]);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "");
}

TEST(EmbeddedAssets, EntryPageNamesOnlyEmbeddedFiles) {
  std::string entry = served("/index.html");
  // Captures only quoted src and href values that begin with a slash, so relative and external
  // references are not counted.
  std::regex ref(R"re((?:src|href)="(/[^"]+)")re");
  int refs = 0;
  for (auto it = std::sregex_iterator(entry.begin(), entry.end(), ref); it != std::sregex_iterator(); ++it) {
    ++refs;
    EXPECT_NE(find_file(ui(), (*it)[1].str()), nullptr) << (*it)[1].str();
  }
  EXPECT_EQ(refs, 3);  // the icon, the script bundle, the style sheet
  EXPECT_NE(entry.find("<script type=\"module\" crossorigin src=\"/assets/index-"), std::string::npos);
  EXPECT_NE(entry.find("<link rel=\"stylesheet\" crossorigin"), std::string::npos);
  EXPECT_NE(entry.find("<title>Quorvin Launcher</title>"), std::string::npos);
}

// Recomputes each hash from the decompressed script, since that is the text a browser hashes, and
// compares the list in order.
TEST(EmbeddedAssets, ScriptHashesAreSha256OfEachScript) {
  std::vector<std::string> expected;
  for (const auto& f : ui().files) {
    if (!f.path.ends_with(".js"))
      continue;
    auto bytes = decompress(f);
    ASSERT_TRUE(bytes);
    // Holds Base64 text, despite its name. GLib allocates it, so it is released with g_free.
    gchar* hex = nullptr;
    GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(sum, reinterpret_cast<const guchar*>(bytes->data()),
                      static_cast<gssize>(bytes->size()));
    guint8 digest[32];
    // Goes in as the size of the buffer and comes back as the number of bytes written.
    gsize len = sizeof digest;
    g_checksum_get_digest(sum, digest, &len);
    g_checksum_free(sum);
    hex = g_base64_encode(digest, len);
    std::string source = std::string("'sha256-") + hex + "'";
    g_free(hex);
    // Eight characters for the opening quote and "sha256-", 44 for 32 bytes in Base64, and one
    // closing quote make 53.
    EXPECT_EQ(source.size(), 53u);
    // The main bundle goes to the front wherever it stands in the table; the other scripts keep
    // table order.
    if (f.path.find("/index-") != std::string_view::npos)
      expected.insert(expected.begin(), source);
    else
      expected.push_back(source);
  }
  ASSERT_EQ(expected.size(), 2u);  // the bundle, then the window-interface chunk
  std::vector<std::string> got(ui().script_hashes.begin(), ui().script_hashes.end());
  EXPECT_EQ(got, expected);
}

TEST(EmbeddedAssets, TheWindowChunkAndTheFontAreEmbedded) {
  bool chunk = false, font = false;
  for (const auto& f : ui().files) {
    // Matched by prefix, because the rest of the file name is not pinned here.
    chunk = chunk || f.path.starts_with("/assets/webviewWindow-");
    font = font || (f.path.find("bebas-neue") != std::string_view::npos && f.path.ends_with(".woff2"));
  }
  EXPECT_TRUE(chunk);
  EXPECT_TRUE(font);
}

TEST(EmbeddedAssets, MimeTypes) {
  EXPECT_EQ(mime_type("/assets/index-x.js"), "text/javascript");
  EXPECT_EQ(mime_type("/index.html"), "text/html");
  EXPECT_EQ(mime_type("/assets/a.css"), "text/css");
  EXPECT_EQ(mime_type("/vessiq.svg"), "image/svg+xml");
  EXPECT_EQ(mime_type("/f.woff2"), "font/woff2");
  // An extension without a mapping of its own gets the generic binary type.
  EXPECT_EQ(mime_type("/data.bin"), "application/octet-stream");
}

TEST(EmbeddedAssets, BrokenStreamIsAnError) {
  static const unsigned char kBad[] = {0xff, 0xff, 0xff};
  EmbeddedFile f{"/bad.js", kBad};
  auto r = decompress(f);
  ASSERT_FALSE(r);
  // The message carries the file's path, so a damaged entry can be found from the error alone.
  EXPECT_EQ(r.error().message(), "embedded file /bad.js is not a complete Brotli stream");
}

}  // namespace
}  // namespace vessiq::shell
