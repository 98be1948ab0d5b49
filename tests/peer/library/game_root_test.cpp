/*
 * Exercises the step from a game folder on disk to what the library stores about it. Small
 * predicates and the archive collector feed a fingerprint, and scan_game_root compares that
 * fingerprint with the one in the caller's index to decide between reusing the stored summary and
 * building a new one. The index is shared state that a scan both reads and changes, so the later
 * tests scan twice with the same object. Modification times are set by hand where a result depends
 * on them.
 */
#include "peer/library/game_root.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <unordered_map>

#include "log/capture.hpp"
#include "peer/library/siphash.hpp"
#include "support/temp_dir.hpp"

namespace vessiq::peer::library {
namespace {

using testing::TempDir;
namespace stdfs = std::filesystem;

// Sets access and modification time together, in whole seconds. A failed assertion here leaves
// only this helper, not the test that called it.
void set_mtime(const stdfs::path& path, std::int64_t seconds) {
  const struct utimbuf times { static_cast<time_t>(seconds), static_cast<time_t>(seconds) };
  ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

// The suffix must be lower case and must follow at least one character, so ".ovk" alone is no
// archive. A name that is not valid UTF-8 is refused even with the right ending.
TEST(GameRoot, ArchiveNames) {
  for (const char* name : {"game.ovk", "part1.data.ovk", "a.b.ovk"})
    EXPECT_TRUE(is_archive_name(name)) << name;
  for (const char* name : {".ovk", "GAME.OVK", "Game.OVK", "game.ovk.bak", "ovk", "x\xff.ovk"})
    EXPECT_FALSE(is_archive_name(name)) << name;
}

TEST(GameRoot, ArchivesAreRegularFilesOnlySortedByName) {
  TempDir dir;
  dir.write("g/b.ovk", "22");
  dir.write("g/a.ovk", "1");
  // The folder named data.ovk and the link to a.ovk both have a matching name but are absent from
  // the expected list, because the entry itself must be a regular file.
  dir.write("g/data.ovk/x", "");
  dir.write("g/other.bin", "");
  stdfs::create_symlink(dir / "g/a.ovk", dir / "g/link.ovk");
  set_mtime(dir / "g/a.ovk", 1000);
  set_mtime(dir / "g/b.ovk", -5);  // before 1970: time 0
  const auto ovks = collect_ovk_fingerprints(dir / "g");
  ASSERT_TRUE(ovks);
  EXPECT_EQ(*ovks, (std::vector<OvkFingerprint>{{"a.ovk", 1, 1000}, {"b.ovk", 2, 0}}));
  // A missing folder is a success with no archives, not an error.
  EXPECT_EQ(collect_ovk_fingerprints(dir / "missing").value(), std::vector<OvkFingerprint>());
}

TEST(GameRoot, Predicates) {
  TempDir dir;
  dir.write("a/version.ini", "20240101");
  stdfs::create_directories(dir / "a/local");
  stdfs::create_directories(dir / "b/version.ini");
  dir.write("b/local", "");
  EXPECT_TRUE(is_game_downloaded(dir / "a"));
  EXPECT_TRUE(is_game_installed(dir / "a"));
  EXPECT_FALSE(is_game_downloaded(dir / "b"));
  EXPECT_FALSE(is_game_installed(dir / "b"));
  EXPECT_FALSE(is_game_downloaded(dir / "c"));
}

TEST(GameRoot, LocallyServable) {
  TempDir dir;
  dir.write("a/version.ini", "20240101");
  log::ScopedCapture capture;
  const std::unordered_map<std::string, int> none;
  // The mapped value is 0 on purpose: a game is busy as soon as its key is present, whatever the
  // value.
  const std::unordered_map<std::string, int> busy{{"a", 0}};
  EXPECT_TRUE(is_locally_servable(dir.path(), "a", none, CatalogIds{"a"}));
  EXPECT_FALSE(is_locally_servable(dir.path(), "a", none, CatalogIds{}));
  EXPECT_TRUE(capture.sink().contains(log::Level::Debug, "vessiq_peer::local_games",
                                      "Not serving game a locally because it is not in the catalog"));
  EXPECT_FALSE(is_locally_servable(dir.path(), "a", busy, CatalogIds{"a"}));
  EXPECT_TRUE(capture.sink().contains(log::Level::Debug, "vessiq_peer::local_games",
                                      "Not serving game a locally because an operation is active"));
  // "b" is in the catalogue and idle, so the refusal here comes from the disk, where it has no
  // folder.
  EXPECT_FALSE(is_locally_servable(dir.path(), "b", none, CatalogIds{"b"}));
}

// White space goes at both ends, including the carriage return, so " 20240101\r\n" and "20240101"
// give equal version contents.
TEST(GameRoot, FingerprintTrimsVersionContents) {
  TempDir dir;
  dir.write("g/version.ini", " 20240101\r\n");
  set_mtime(dir / "g/version.ini", 1234);
  const auto fp = fingerprint_game_root(dir / "g");
  ASSERT_TRUE(fp);
  EXPECT_EQ(fp->version_mtime, 1234u);
  EXPECT_EQ(fp->version_contents, "20240101");
  EXPECT_FALSE(fp->local_dir_present);
}

// Time and contents are independent optionals: undecodable contents cost only the contents and a
// log line, and the fingerprint as a whole still succeeds.
TEST(GameRoot, VersionIniThatIsNotUtf8KeepsItsTime) {
  TempDir dir;
  dir.write("g/version.ini", "\xff\xfe");
  log::ScopedCapture capture;
  const auto fp = fingerprint_game_root(dir / "g");
  ASSERT_TRUE(fp);
  EXPECT_TRUE(fp->version_mtime);
  EXPECT_FALSE(fp->version_contents);
  EXPECT_TRUE(capture.sink().contains_text("Failed to read " + (dir / "g/version.ini").string() +
                                           " for fingerprinting: "));
}

TEST(GameRoot, ManifestHashFeed) {
  // One file demo/version.ini of 8 bytes feeds 26 bytes.
  SipHasher13 h;
  // The bytes are 16 for the path, one 0xff, one 0x08 for the size and eight zeros: 16 + 1 + 1 + 8
  // = 26. The length must be given, since a view built from the bare literal would end at the
  // first zero.
  h.write(std::string_view("demo/version.ini\xff\x08\0\0\0\0\0\0\0\0", 26));
  EXPECT_EQ(compute_manifest_hash({{"demo/version.ini", 8}}), h.finish());
  // An empty list still hashes to a fixed nonzero number, so the literal catches a change in how
  // the hasher starts or finishes.
  EXPECT_EQ(compute_manifest_hash({}), 15130871412783076140ULL);
}

TEST(GameRoot, SummaryOfADownloadedGame) {
  TempDir dir;
  dir.write("g/version.ini", "20240101\n");
  dir.write("g/game.ovk", "12345");
  dir.write("g/data/a.bin", "abc");
  // This file makes the game count as installed but adds nothing to the size or the manifest hash.
  // The total is 9 + 5 + 3 = 17, where version.ini counts its newline although ovk_version is
  // trimmed.
  dir.write("g/local/installed.exe", "ignored");
  const auto summary = build_game_summary(dir.path(), "g");
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->id, "g");
  EXPECT_EQ(summary->name, "g");
  EXPECT_EQ(summary->size, 9u + 5u + 3u);
  EXPECT_TRUE(summary->downloaded);
  EXPECT_TRUE(summary->installed);
  EXPECT_EQ(summary->ovk_version, "20240101");
  EXPECT_EQ(summary->availability, db::Availability::Ready);
  EXPECT_EQ(summary->manifest_hash,
            compute_manifest_hash({{"g/data/a.bin", 3}, {"g/game.ovk", 5}, {"g/version.ini", 9}}));
}

// A local folder alone is enough for a summary, but one marked as installed without being
// downloaded, which is what LocalOnly expresses.
TEST(GameRoot, OnlyLocalGivesALocalOnlySummary) {
  TempDir dir;
  stdfs::create_directories(dir / "g/local");
  IndexGames index;
  const auto scan = scan_game_root(dir.path(), "g", {"g"}, index);
  ASSERT_TRUE(scan);
  ASSERT_TRUE(scan->summary);
  EXPECT_FALSE(scan->summary->downloaded);
  EXPECT_TRUE(scan->summary->installed);
  EXPECT_EQ(scan->summary->availability, db::Availability::LocalOnly);
  EXPECT_FALSE(scan->summary->ovk_version);
}

// Four ways to yield no summary: no version file or archive, a version.ini that is a folder, an id
// whose case differs from the catalogue's "aoe2", and no folder at all. Nothing was indexed
// before, so changed stays false too.
TEST(GameRoot, NotAGame) {
  TempDir dir;
  dir.write("empty/readme.txt", "x");
  stdfs::create_directories(dir / "dironly/version.ini");
  dir.write("AOE2/game.ovk", "x");
  for (const char* id : {"empty", "dironly", "AOE2", "missing"}) {
    IndexGames index;
    const auto scan = scan_game_root(dir.path(), id, {"empty", "dironly", "aoe2", "missing"}, index);
    ASSERT_TRUE(scan);
    EXPECT_FALSE(scan->summary) << id;
    EXPECT_FALSE(scan->changed) << id;
  }
}

TEST(GameRoot, RemovedEntryCountsAsChanged) {
  TempDir dir;
  dir.write("g/game.ovk", "x");
  IndexGames index;
  // The first scan fills the index; without it there would be no entry for the second scan to
  // remove.
  ASSERT_TRUE(scan_game_root(dir.path(), "g", {"g"}, index));
  ASSERT_TRUE(index.contains("g"));
  // The folder and its archive are still on disk. Leaving the catalogue is enough to erase the
  // entry, and that erasure is what changed reports.
  const auto gone = scan_game_root(dir.path(), "g", {}, index);  // no longer in the catalogue
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->summary);
  EXPECT_TRUE(gone->changed);
  EXPECT_FALSE(index.contains("g"));
}

TEST(GameRoot, UnchangedRootReusesTheStoredSummary) {
  TempDir dir;
  dir.write("g/game.ovk", "x");
  IndexGames index;
  const auto first = scan_game_root(dir.path(), "g", {"g"}, index);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->changed);
  // A stored name that differs proves the reuse: a fresh summary would carry the id.
  index["g"].summary.name = "Stored Name";
  // The new file lies below a subfolder, while the fingerprint holds the archives directly in the
  // root, version.ini and the presence of local. The scan therefore returns the stored summary,
  // without the new file in its size or hash.
  dir.write("g/data/new.bin", "deep change, outside the fingerprint");
  const auto second = scan_game_root(dir.path(), "g", {"g"}, index);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->changed);
  EXPECT_EQ(second->summary->name, "Stored Name");
}

TEST(GameRoot, TouchedArchiveRebuildsTheSummary) {
  TempDir dir;
  dir.write("g/game.ovk", "x");
  set_mtime(dir / "g/game.ovk", 1000);
  IndexGames index;
  ASSERT_TRUE(scan_game_root(dir.path(), "g", {"g"}, index));
  // Copied before the second scan, which updates this entry.
  const auto hash = index["g"].summary.manifest_hash;
  set_mtime(dir / "g/game.ovk", 2000);
  const auto again = scan_game_root(dir.path(), "g", {"g"}, index);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->changed);
  // A new time triggers the rebuild, but the manifest hash takes only paths and sizes, so it comes
  // out the same. The stored fingerprint must move to 2000, or the next scan would see a change
  // again.
  EXPECT_EQ(again->summary->manifest_hash, hash);
  EXPECT_EQ(index["g"].fingerprint.ovk_files[0].mtime, 2000u);
}

}  // namespace
}  // namespace vessiq::peer::library
