/*
 * Tests that the tops predicted from an archive's directory match what a real extraction leaves on
 * disk, and that the ways an archive can be unusable are told apart. The first test compares the
 * prediction and the extraction with one expected list per case. The second calls examineArchive
 * with names relative to a directory descriptor, with links followed and not.
 */
#include "install/archive_tops.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "install/rooted_dir.h"
#include "install/unzip.h"
#include "release/zip_writer.h"
#include "tests/support/temp_dir.h"

namespace {

// Gives both sides one order, since readdir promises none, and drops repeats, since archiveTops
// keeps them. std::unique removes only neighbours, so the sort must come first. A name listed with
// two kinds stays twice.
std::vector<TopEntry> sorted(std::vector<TopEntry> tops) {
  std::sort(tops.begin(), tops.end(), [](const TopEntry& a, const TopEntry& b) {
    return a.name != b.name ? a.name < b.name : a.kind < b.kind;
  });
  tops.erase(std::unique(tops.begin(), tops.end()), tops.end());
  return tops;
}

// What the extraction really left at the top of a fresh folder.
std::vector<TopEntry> extractedTops(const std::string& archive) {
  TempDir t;
  // The archive lies beside out/, not in it, so it does not appear among the tops.
  writeTestFile(t / "a.zip", archive);
  ::mkdir((t / "out").c_str(), 0755);
  RootedDir root = RootedDir::openPath(t / "out/");
  Fd fd;
  EXPECT_EQ(openFile(t / "a.zip", O_RDONLY, 0, fd), 0);
  EXPECT_TRUE(unzipOpened(std::move(fd), t / "a.zip", root));
  std::vector<TopEntry> tops;
  DIR* d = ::opendir((t / "out").c_str());
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    struct stat st;
    // lstat looks at the entry itself, so a link would not be taken for what it points to.
    if (name == "." || name == ".." || ::lstat((t / "out/" + name).c_str(), &st) != 0) continue;
    tops.push_back({name, entryKindOf(st.st_mode)});
  }
  ::closedir(d);
  return sorted(tops);
}

// The removal may take what an extraction leaves only if this says what
// the extraction does: each case is also extracted for real.
TEST(ArchiveTops, NamesWhatTheExtractionPutsAtTheTop) {
  const EntryKind file = EntryKind::Regular, folder = EntryKind::Directory;
  struct Case {
    const char* name;
    std::vector<ZipBuildEntry> entries;
    std::vector<TopEntry> tops;
  } cases[] = {
      {"files",
       {zipFile("go-pilvax", "n"), zipFile("bootnodes", "b")},
       {{"bootnodes", file}, {"go-pilvax", file}}},
      {"a file below a folder",
       {zipDirectory("lib/sub/"), zipFile("lib/sub/x.dylib", "x")},
       {{"lib", folder}}},
      {"a directory entry", {zipDirectory("share/")}, {{"share", folder}}},
      {"folders on a directory entry's way",
       {zipDirectory("c/../d/e/")},
       {{"c", folder}, {"d", folder}}},
      {"a directory by its mode alone",
       {zipWithHost(zipFile("data", ""), zipfmt::kHostUnix, 040755u << 16)},
       {{"data", folder}}},
      {"dots on the way",
       {zipFile("./a", "a"), zipDirectory("c/"), zipFile("c/../b", "b")},
       {{"a", file}, {"b", file}, {"c", folder}}},
      {"a leading slash", {zipFile("/abs", "a")}, {{"abs", file}}},
      {"skipped entries",
       {zipFile("__MACOSX/._go-pilvax", "m"), zipFile("../evil", "e"), zipFile("d/../../e", "e")},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string archive = buildZip(c.entries);
    ZipReader reader;
    ASSERT_TRUE(reader.open(std::make_unique<MemorySource>(archive)).ok());
    // Both lib/sub/ and lib/sub/x.dylib report lib, for example, which sorted folds into the one
    // entry expected.
    EXPECT_EQ(sorted(archiveTops(reader)), sorted(c.tops));
    EXPECT_EQ(extractedTops(archive), sorted(c.tops));
  }
}

TEST(ExamineArchive, TellsAMissingFileAKindAndANonZipApart) {
  TempDir t;
  writeTestFile(t / "good.zip", buildZip({zipFile("go-pilvax", "n")}));
  writeTestFile(t / "text.zip", "not an archive");
  ::mkdir((t / "dir.zip").c_str(), 0755);
  ASSERT_EQ(::symlink("good.zip", (t / "link.zip").c_str()), 0);
  Fd dir;
  ASSERT_EQ(openFile(t.path(), O_RDONLY | O_DIRECTORY, 0, dir), 0);

  ArchiveFacts good = examineArchive(dir.get(), "good.zip", false);
  EXPECT_TRUE(good.readsAsZip());
  EXPECT_EQ(good.tops, (std::vector<TopEntry>{{"go-pilvax", EntryKind::Regular}}));

  EXPECT_EQ(examineArchive(dir.get(), "missing.zip", true).openError, ENOENT);
  // The directory passes the stat but fails the check for a regular file, hence EINVAL rather than
  // an errno from the system.
  EXPECT_EQ(examineArchive(dir.get(), "dir.zip", true).openError, EINVAL);
  const ArchiveFacts text = examineArchive(dir.get(), "text.zip", true);
  // Any regular file opens, so openError stays 0 and the refusal comes from the reader.
  EXPECT_EQ(text.openError, 0);
  EXPECT_EQ(text.zip.error, ZipError::kNotValid);
  EXPECT_TRUE(text.tops.empty());
  EXPECT_TRUE(examineArchive(dir.get(), "link.zip", true).readsAsZip());
  // Not followed, the link itself is what the stat sees, so EINVAL is returned before O_NOFOLLOW
  // could make the open fail.
  EXPECT_EQ(examineArchive(dir.get(), "link.zip", false).openError, EINVAL);
}

}  // namespace
