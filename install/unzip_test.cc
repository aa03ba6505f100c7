/*
 * Extracts small archives, mostly built in memory, into temporary folders and compares both the
 * printed text and the resulting files with what is expected. A table of cases drives the main
 * test: each case prepares a folder, runs the extraction with its output captured, and then lists
 * the whole tree into a map that must equal the expected one. The tests after it cover what a
 * table cannot show: modes under a umask, the path length limit, inode identity, a folder swapped
 * by another thread, and a user without write permission. The last test checks entry names as
 * plain text, with no files involved.
 */
#include "install/unzip.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/output.h"
#include "install/entry_path.h"
#include "install/install_values.h"
#include "install/zip_format.h"
#include "release/zip_writer.h"
#include "tests/support/drop_privileges.h"
#include "tests/support/exchange_names.h"
#include "tests/support/fixture_archives.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace zipfmt;
using namespace std::string_literals;

const std::string kDirMark = "<dir>";
// A regular file that merely contains a link's target reads as "../../etc/passwd", a real link as
// "-> ../../etc/passwd", so the two cannot pass for each other in the maps.
const std::string kLinkMark = "-> ";

// Everything below root: directories as "name/" -> "<dir>", links as
// "-> target", files as their content.
void walk(const std::string& root, const std::string& rel,
          std::map<std::string, std::string>& out) {
  // Paths are joined by plain concatenation: root must end in "/", and rel is either empty or ends
  // in "/".
  DIR* d = ::opendir((root + rel).c_str());
  // ASSERT returns from this call alone. In a recursive call the outer listing goes on, with the
  // failure already recorded against the test.
  ASSERT_NE(d, nullptr) << root + rel;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    // Following "." or ".." would recurse without end or climb out of root.
    if (name == "." || name == "..") continue;
    const std::string path = rel + name;
    struct stat st;
    // lstat describes the link itself. With stat, a link to a folder would be listed as that
    // folder, and a dangling link would fail the test.
    ASSERT_EQ(::lstat((root + path).c_str(), &st), 0);
    if (S_ISDIR(st.st_mode)) {
      // The trailing "/" is part of the key, so a folder and a file of the same name give
      // different entries.
      out[path + "/"] = kDirMark;
      walk(root, path + "/", out);
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096];
      // readlink adds no terminating NUL, so the string is built from the returned length; a
      // failure (-1) gives an empty target.
      ssize_t n = ::readlink((root + path).c_str(), target, sizeof target);
      out[path] = kLinkMark + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    } else {
      out[path] = readTestFile(root + path);
    }
  }
  ::closedir(d);
}

// Something placed in the folder before the extraction, relative to it.
struct Placed {
  enum Kind { kFile, kDir, kLink, kFifo } kind;
  std::string path;
  // Ignored for kDir and kFifo.
  std::string content;  // file content or link target
};

struct UnzipCase {
  const char* title;
  std::optional<std::string> archive;  // none: no archive file
  std::vector<std::string> lines;      // after the archive path; "{d}" is the folder
  // Paths are relative to the folder extracted into; a leading "../" names something beside it.
  // Folders end in "/" and links start with kLinkMark, as walk reports them.
  std::vector<std::pair<std::string, std::string>> tree;  // besides the archive
  // False is expected just where the archive cannot be opened or its directory cannot be read;
  // entries that fail leave it true.
  bool result = true;
  std::vector<Placed> before = {};
};

// The extraction of folder + tmpZip into folder, as the installer runs it.
bool extractInto(const std::string& folder) {
  // A new handle is opened for each call, so nothing is carried over from one extraction to the
  // next. The folder must end in "/" for the archive's name to land inside it.
  RootedDir root = RootedDir::openPath(folder);
  return unzip(root, tmpZip);
}

// Works on its own copy, so a case can take a well-formed entry from a zipFile-like helper and
// then spoil or change a single field of it inside the braces of the table.
ZipBuildEntry tweak(ZipBuildEntry e, const std::function<void(ZipBuildEntry&)>& f) {
  f(e);
  return e;
}

std::vector<UnzipCase> unzipCases() {
  ZipBuildOptions badComment;
  badComment.commentLength = 100;
  ZipBuildOptions zip64;
  zip64.zip64End = true;
  // Marks single entries, while zip64End above is an option of the whole archive; the "zip64
  // records" case combines both.
  auto wide = [](ZipBuildEntry e) { return tweak(e, [](ZipBuildEntry& w) { w.zip64 = true; }); };
  auto described = [](ZipBuildEntry e) {
    return tweak(e, [](ZipBuildEntry& w) { w.dataDescriptor = true; });
  };
  // A Unix host keeps its mode in the upper 16 bits of the external attributes, and the DOS
  // directory bit lies in the lower ones. The "directory test per host" case sets them against
  // each other: f3 has a regular file's mode plus the DOS bit and stays a file, because its host
  // is Unix. f10 has both directory marks, but host 10 is not one whose marks count, so it is a
  // file too.
  const uint32_t unixDir = (kUnixDirectory | 0755) << 16;
  // 0100644 is the type bits of a regular file with mode 0644. The entry "s/" carries it and still
  // becomes a folder, since its name ends in "/".
  const uint32_t unixFile = 0100644u << 16;

  // Lines are expected in archive order, and one failed entry does not stop the next. Where an
  // error stands tells how far the entry got: "c/d" prints its "unzip:" line and then the open
  // error, because the name is printed before the file is created. An unsupported method or a bad
  // local signature fails in openEntry, before the name is printed, so just the error appears.
  // Folders print nothing unless they fail, and skipped names such as "../x" print nothing at all.
  return {
      {"empty archive", buildZip({}), {}, {}},
      {"macOS metadata only",
       buildZip({zipDirectory("__MACOSX/"), zipFile("__MACOSX/._a", "meta"),
                 zipFile("__MACOSXa", "meta"), zipDirectory("__MACOSX/sub/")}),
       {},
       {}},
      {"macOS metadata prefix is exact and case-sensitive",
       buildZip({zipFile("__macosx", "lower"), zipFile("x__MACOSX", "inner"),
                 zipFile("__MACOS", "short"), zipFile("__MACOSX", "skipped")}),
       {"unzip:  __macosx", "unzip:  x__MACOSX", "unzip:  __MACOS"},
       {{"__macosx", "lower"}, {"x__MACOSX", "inner"}, {"__MACOS", "short"}}},
      {"directory test per host",
       buildZip({zipWithHost(zipFile("u3", ""), kHostUnix, unixDir),
                 zipWithHost(zipFile("u19", ""), kHostOsX, unixDir),
                 zipWithHost(zipFile("d0", ""), kHostMsDos, kDosDirectoryBit),
                 zipWithHost(zipFile("d11", ""), kHostNtfs, kDosDirectoryBit),
                 zipWithHost(zipFile("d14", ""), kHostVfat, kDosDirectoryBit),
                 zipWithHost(zipFile("f3", "unix file"), kHostUnix, unixFile | kDosDirectoryBit),
                 zipWithHost(zipFile("f19", "osx file"), kHostOsX, unixFile),
                 zipWithHost(zipFile("f0", "dos file"), kHostMsDos, 0x20),
                 zipWithHost(zipFile("f10", "other host"), 10, unixDir | kDosDirectoryBit),
                 zipWithHost(zipFile("s/", ""), kHostUnix, unixFile), zipFile("empty", "")}),
       {"unzip:  f3", "unzip:  f19", "unzip:  f0", "unzip:  f10", "unzip:  empty"},
       {{"u3/", kDirMark},
        {"u19/", kDirMark},
        {"d0/", kDirMark},
        {"d11/", kDirMark},
        {"d14/", kDirMark},
        {"s/", kDirMark},
        {"f3", "unix file"},
        {"f19", "osx file"},
        {"f0", "dos file"},
        {"f10", "other host"},
        {"empty", ""}}},
      {"files need their directory to exist first",
       buildZip({zipFile("a/b", "early"), zipDirectory("a/"), zipFile("c/d", "orphan"),
                 zipFile("a/e", "late")}),
       {"unzip:  a/b", "open {d}a/b: no such file or directory", "unzip:  c/d",
        "open {d}c/d: no such file or directory", "unzip:  a/e"},
       {{"a/", kDirMark}, {"a/e", "late"}}},
      {"directory with missing parents",
       buildZip({zipDirectory("a/b/c/"), zipDirectory("a/b/"), zipDirectory("x//./y/")}),
       {},
       {{"a/", kDirMark},
        {"a/b/", kDirMark},
        {"a/b/c/", kDirMark},
        {"x/", kDirMark},
        {"x/y/", kDirMark}}},
      {"steps back go to the real parents",
       buildZip({zipDirectory("a/b/c/"), zipFile("a/b/c/../../x", "x"),
                 zipFile("a/b/../b/c/./y", "y"), zipDirectory("a/b/../../d/"),
                 zipFile("a/b/c/../../../z", "z"), zipFile("a/missing/../w", "w")}),
       {"unzip:  a/b/c/../../x", "unzip:  a/b/../b/c/./y", "unzip:  a/b/c/../../../z",
        "unzip:  a/missing/../w", "open {d}a/missing/../w: no such file or directory"},
       {{"a/", kDirMark},
        {"a/b/", kDirMark},
        {"a/b/c/", kDirMark},
        {"a/x", "x"},
        {"a/b/c/y", "y"},
        {"d/", kDirMark},
        {"z", "z"}}},
      {"later duplicate wins",
       buildZip({zipFile("f", "first and longer"), zipStoredFile("f", "2")}),
       {"unzip:  f", "unzip:  f"},
       {{"f", "2"}}},
      {"directory where a file stands",
       buildZip(
           {zipFile("f", "file"), zipDirectory("f/"), zipDirectory("f/g/"), zipFile("z", "after")}),
       {"unzip:  f", "mkdir {d}f/: not a directory", "mkdir {d}f/g/: not a directory", "unzip:  z"},
       {{"f", "file"}, {"z", "after"}}},
      {"file where a directory stands",
       buildZip({zipDirectory("d/"), zipFile("d", "file")}),
       {"unzip:  d", "open {d}d: is a directory"},
       {{"d/", kDirMark}}},
      {"links, devices and pipes become regular files",
       buildZip({zipSymlink("link", "../../etc/passwd"),
                 zipWithHost(zipStoredFile("fifo", "pipe data"), kHostUnix, 0010644u << 16),
                 zipWithHost(zipStoredFile("dev", "device data"), kHostUnix, 0020644u << 16)}),
       {"unzip:  link", "unzip:  fifo", "unzip:  dev"},
       {{"link", "../../etc/passwd"}, {"fifo", "pipe data"}, {"dev", "device data"}}},
      {"unsupported methods",
       buildZip({tweak(zipStoredFile("bz", "x"), [](ZipBuildEntry& e) { e.method = 12; }),
                 tweak(zipStoredFile("lz", "x"), [](ZipBuildEntry& e) { e.method = 14; }),
                 zipFile("ok", "fine")}),
       {"zip: unsupported compression algorithm", "zip: unsupported compression algorithm",
        "unzip:  ok"},
       {{"ok", "fine"}}},
      {"bad local signature",
       buildZip({tweak(zipFile("bad", "x"), [](ZipBuildEntry& e) { e.localSignature = 0; }),
                 zipFile("good", "fine")}),
       {"zip: not a valid zip file", "unzip:  good"},
       {{"good", "fine"}}},
      // A second entry of a name that fails leaves the first one's file.
      {"damaged data is reported and leaves no file",
       buildZip({tweak(zipFile("crc", "all of it"), [](ZipBuildEntry& e) { e.crc = 7; }),
                 tweak(zipStoredFile("short", "0123456789"),
                       [](ZipBuildEntry& e) { e.payload = "01234"; }),
                 tweak(zipStoredFile("long", "0123456789"),
                       [](ZipBuildEntry& e) { e.uncompressedSize = 4; }),
                 tweak(zipFile("broken", "x"), [](ZipBuildEntry& e) { e.payload = "\x07"; }),
                 // A stored deflate block of 5000 bytes that ends after 100.
                 tweak(zipFile("cut", std::string(5000, 'c')),
                       [](ZipBuildEntry& e) {
                         // The data is appended as a separate string because "c" is a hexadecimal
                         // digit: inside the literal it would be read as part of the \xec escape.
                         // The literal holds no zero byte, so the concatenation keeps all of it.
                         // The stream breaks off inside its block, hence "invalid compressed data"
                         // and not a checksum error.
                         e.payload = "\x01\x88\x13\x77\xec" + std::string(100, 'c');
                       }),
                 zipFile("kept", "good"),
                 tweak(zipFile("kept", "bad"), [](ZipBuildEntry& e) { e.crc = 7; }),
                 tweak(zipStoredFile("old", "bad"), [](ZipBuildEntry& e) { e.crc = 7; })}),
       {"unzip:  crc", "zip: checksum error", "unzip:  short", "zip: checksum error",
        "unzip:  long", "zip: checksum error", "unzip:  broken", "zip: invalid compressed data",
        "unzip:  cut", "zip: invalid compressed data", "unzip:  kept", "unzip:  kept",
        "zip: checksum error", "unzip:  old", "zip: checksum error"},
       {{"kept", "good"}, {"old", "placed"}},
       true,
       {{Placed::kFile, "old", "placed"}}},
      {"what stands at a file's name is replaced, never written through",
       buildZip({zipFile("file", "new"), zipFile("fifo", "new")}),
       {"unzip:  file", "unzip:  fifo"},
       {{"file", "new"}, {"fifo", "new"}},
       true,
       {{Placed::kFile, "file", "placed and longer"}, {Placed::kFifo, "fifo", ""}}},
      {"not a zip file",
       "just some text, no archive here\n",
       {"zip: not a valid zip file"},
       {},
       false},
      {"missing archive",
       std::nullopt,
       {"open {d}go-pilvaxInstall-mac.zip: no such file or directory"},
       {},
       false},
      {"invalid comment length",
       buildZip({zipFile("a", "x")}, badComment),
       {"zip: invalid comment length"},
       {},
       false},
      {"zip64 records",
       buildZip({wide(zipDirectory("w/")), wide(zipFile("w/deflated", "zip64 deflated")),
                 wide(zipStoredFile("stored", "zip64 stored"))},
                zip64),
       {"unzip:  w/deflated", "unzip:  stored"},
       {{"w/", kDirMark}, {"w/deflated", "zip64 deflated"}, {"stored", "zip64 stored"}}},
      {"data descriptors",
       buildZip({described(zipFile("deflated", "described deflated")),
                 described(zipStoredFile("stored", "described stored"))}),
       {"unzip:  deflated", "unzip:  stored"},
       {{"deflated", "described deflated"}, {"stored", "described stored"}}},
      {"names that would leave the folder",
       buildZip({zipFile("../x", "escape"), zipFile("a/../../x", "escape"),
                 zipDirectory("../outside/"), zipFile("/../x", "escape"),
                 zipWithHost(zipFile("..", ""), kHostUnix, unixDir), zipDirectory("a/"),
                 zipFile("a/../b", "inside"), zipFile("/x", "rooted")}),
       {"unzip:  a/../b", "unzip:  /x"},
       {{"a/", kDirMark}, {"b", "inside"}, {"x", "rooted"}}},
      {"names holding a NUL byte are never cut short",
       buildZip({zipFile("a\0b"s, "x"), zipDirectory("n\0m/"s)}),
       {"unzip:  a\0b"s, "open {d}a\0b: invalid argument"s, "mkdir {d}n\0m/: invalid argument"s},
       {}},
      {"existing links are not followed",
       buildZip({zipFile("link", "new"), zipDirectory("dirlink/"), zipDirectory("dirlink/sub/"),
                 zipFile("dirlink", "new")}),
       {"unzip:  link", "open {d}link: too many levels of symbolic links",
        "mkdir {d}dirlink/: not a directory", "mkdir {d}dirlink/sub/: not a directory",
        "unzip:  dirlink", "open {d}dirlink: too many levels of symbolic links"},
       {{"link", kLinkMark + "../victim"},
        {"dirlink", kLinkMark + "../victims"},
        {"../victim", "keep"},
        {"../victims/", kDirMark}},
       true,
       {{Placed::kFile, "../victim", "keep"},
        {Placed::kDir, "../victims", ""},
        {Placed::kLink, "link", "../victim"},
        {Placed::kLink, "dirlink", "../victims"}}},
      // a/ok first, so that a known a/ does not let a/link/ pass unchecked.
      {"files are not written through links in their path",
       buildZip({zipFile("link/x", "out"), zipFile("a/ok", "in"), zipFile("a/link/x", "out"),
                 zipFile("a/../link/y", "out"), zipFile("a/link/../y", "out"),
                 zipFile("f/x", "out"), zipFile("a/ok", "again")}),
       {"unzip:  link/x", "open {d}link/x: too many levels of symbolic links", "unzip:  a/ok",
        "unzip:  a/link/x", "open {d}a/link/x: too many levels of symbolic links",
        "unzip:  a/../link/y", "open {d}a/../link/y: too many levels of symbolic links",
        "unzip:  a/link/../y", "open {d}a/link/../y: too many levels of symbolic links",
        "unzip:  f/x", "open {d}f/x: not a directory", "unzip:  a/ok"},
       {{"link", kLinkMark + "../victims"},
        {"a/", kDirMark},
        {"a/ok", "again"},
        {"a/link", kLinkMark + "../../victims"},
        {"f", "file"},
        {"../victims/", kDirMark}},
       true,
       {{Placed::kDir, "../victims", ""},
        {Placed::kDir, "a", ""},
        {Placed::kFile, "f", "file"},
        {Placed::kLink, "link", "../victims"},
        {Placed::kLink, "a/link", "../../victims"}}},
  };
}

// Each case gets its own temporary folder, so what one leaves behind cannot satisfy or disturb
// another.
TEST(Unzip, ExtractsArchivesAsSpecifiedLineByLine) {
  for (const UnzipCase& c : unzipCases()) {
    SCOPED_TRACE(c.title);
    // Extract into inner/ so that anything landing beside it shows up as "../".
    TempDir t;
    const std::string inner = t / "inner/";
    ASSERT_EQ(::mkdir(inner.c_str(), 0755), 0);
    // Placed in the order listed, so a folder has to come before what stands in it, as "a" does
    // before "a/link". A path such as "../victim" lands in the temporary folder, beside inner/.
    for (const Placed& s : c.before) {
      const std::string path = inner + s.path;
      if (s.kind == Placed::kFile) {
        writeTestFile(path, s.content);
      } else if (s.kind == Placed::kDir) {
        ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
      } else if (s.kind == Placed::kFifo) {
        ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
      } else {
        // A relative target is resolved from the folder that holds the link: "../victims" in
        // inner/link and "../../victims" in inner/a/link both lead to the same folder beside
        // inner/.
        ASSERT_EQ(::symlink(s.content.c_str(), path.c_str()), 0);
      }
    }
    // An empty optional leaves the name unused, so opening the archive fails with ENOENT.
    if (c.archive) writeTestFile(inner + tmpZip, *c.archive);

    std::string printed;
    captureOutput(&printed);
    const bool result = extractInto(inner);
    captureOutput(nullptr);

    // The archive's path is expected even when the archive does not exist, because unzip prints it
    // before trying to open the file.
    std::string expected = inner + tmpZip + "\n";
    for (const std::string& line : c.lines) expected += withDirFor(line, inner) + "\n";
    EXPECT_EQ(printed, expected);
    EXPECT_EQ(result, c.result);

    std::map<std::string, std::string> found;
    // Listed from the parent of inner/, so that a file written one level too high is found as
    // well.
    walk(t.path(), "", found);
    std::map<std::string, std::string> want;
    want["inner/"] = kDirMark;
    // The archive must still be there, byte for byte, after its own extraction.
    if (c.archive) want["inner/" + tmpZip] = *c.archive;
    for (const auto& [path, content] : c.tree) {
      // Turns paths relative to inner/ into paths relative to the temporary folder: "a/ok" becomes
      // "inner/a/ok", and "../victim" becomes "victim".
      want[path.compare(0, 3, "../") == 0 ? path.substr(3) : "inner/" + path] = content;
    }
    // Whole maps are compared, so an unexpected extra, such as a leftover temporary file, fails
    // the case just as a lost file does.
    EXPECT_EQ(found, want);
  }
}

// The extraction of folder + tmpZip; its result and what it printed.
bool unzipInto(const std::string& folder, std::string& printed) {
  captureOutput(&printed);
  const bool result = extractInto(folder);
  captureOutput(nullptr);
  return result;
}

TEST(Unzip, AppliesNoRecordedPermission) {
  TempDir t;
  // The entry records 0755; if that were applied, the file would come out executable.
  writeTestFile(t / tmpZip, buildZip({zipFile("go-pilvax", "node", 0755)}));
  std::string printed;
  EXPECT_TRUE(unzipInto(t.path(), printed));
  EXPECT_EQ(printed, t / tmpZip + "\nunzip:  go-pilvax\n");
  EXPECT_EQ(readTestFile(t / "go-pilvax"), "node");
  // 0666 less the umask.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // With a umask of 022 this is 0644.
  EXPECT_EQ(testFileMode(t / "go-pilvax"), static_cast<int>(0666 & ~mask));
}

// What the archive records is ignored for folders too: under the usual
// umask each folder is 0755, whether an entry of its own made it or a file
// or folder below it did, and each file 0644.
TEST(Unzip, FoldersAndFilesTakeTheDefaultModes) {
  TempDir t;
  // "a/" has no entry of its own, so it is made as the parent of "a/b/", while "own/" comes from
  // its entry. Both ways must give the same mode.
  writeTestFile(t / tmpZip, buildZip({zipDirectory("own/", 0700), zipDirectory("a/b/", 0700),
                                      zipFile("own/f", "x", 0600)}));
  // The umask belongs to the whole process. It is fixed here so that 0777 gives 0755 and 0666
  // gives 0644 wherever the test runs, and put back right after the extraction.
  const mode_t saved = ::umask(022);
  std::string printed;
  EXPECT_TRUE(unzipInto(t.path(), printed));
  ::umask(saved);
  EXPECT_EQ(printed, t / tmpZip + "\nunzip:  own/f\n");
  for (const char* folder : {"own", "a", "a/b"}) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(testFileMode(t / folder), 0755);
  }
  EXPECT_EQ(testFileMode(t / "own/f"), 0644);
}

// The whole path of an entry, the directory as shown included, must fit the
// system's limit (with its NUL): one of exactly the longest length is
// extracted, one byte more is refused before anything of it is made.
TEST(Unzip, LongestPathFitsAndOneByteMoreIsRefused) {
  TempDir t;
  const std::string dir = t.path();
  // PATH_MAX counts the terminating NUL, so the longest text is one byte shorter.
  const size_t longest = PATH_MAX - 1;
  // Folders of 200 bytes, then room for a last name of 10 to 210.
  std::string folders;
  while (dir.size() + folders.size() + 210 < longest) folders += std::string(200, 'd') + "/";
  // With a PATH_MAX of 4096 and a dir of 20 bytes, the loop stops after 20 folders of 201 bytes
  // each, "/" included: 20 + 4020 = 4040, which leaves a rest of 55. Then fits makes a path of
  // 4095 bytes and over one of 4096. At most 211 bytes go into one name, below the usual limit of
  // 255 for a single component, so the length of the path is what decides.
  const size_t rest = longest - dir.size() - folders.size();
  const std::string fits = folders + std::string(rest, 'f');
  const std::string over = folders + std::string(rest + 1, 'o');
  // The trailing "/" counts towards the length, so the folder that fits has a name one byte
  // shorter than the file that fits.
  const std::string dirFits = folders + std::string(rest - 1, 'e') + "/";
  const std::string dirOver = folders + std::string(rest, 'e') + "/";
  // The entry for folders comes first because a file entry does not create the folders above it.
  writeTestFile(t / tmpZip,
                buildZip({zipDirectory(folders), zipFile(fits, "f"), zipFile(over, "o"),
                          zipDirectory(dirFits), zipDirectory(dirOver)}));
  std::string printed;
  EXPECT_TRUE(unzipInto(dir, printed));
  // The refused file still has its "unzip:" line, printed before the length is checked; the
  // refused folder has just its error.
  EXPECT_EQ(printed, dir + tmpZip + "\nunzip:  " + fits + "\nunzip:  " + over + "\nopen " + dir +
                         over + ": file name too long\nmkdir " + dir + dirOver +
                         ": file name too long\n");
  // Looked up through the handle and not by whole path: the system would answer ENAMETOOLONG for
  // the path of over whether or not the file existed, while ENOENT shows that nothing was made.
  RootedDir root = RootedDir::openPath(dir);
  Fd fd;
  EXPECT_EQ(root.openForReading(fits, fd), 0);
  EXPECT_EQ(root.openForReading(over, fd), ENOENT);
  int folder = -1;
  EXPECT_EQ(root.openDirectory(dirFits, folder), 0);
  EXPECT_EQ(root.openDirectory(dirOver, folder), ENOENT);
}

// A directory configured without its trailing "/": the handle is rooted at
// the folder that holds it, every name starts with its last component, and
// the lines show the directory as configured.
TEST(Unzip, NamesTakeTheRootsPrefix) {
  TempDir t;
  // The prefix is put directly before each name, with no "/" between, and that includes the
  // archive: the file has to be called "inst" followed by tmpZip to be found.
  writeTestFile(t / ("inst" + tmpZip), buildZip({zipFile("go-pilvax", "node"), zipDirectory("sub/"),
                                                 zipFile("sub/f", "f")}));
  Fd parent;
  ASSERT_EQ(openFile(t.path(), O_RDONLY | O_DIRECTORY, 0, parent), 0);
  // The three parts are the open folder, the text put before each name, and the directory as
  // messages show it. The entry "sub/f" is thus written as "instsub/f" in that folder.
  RootedDir root(std::move(parent), "inst", t / "inst");
  std::string printed;
  captureOutput(&printed);
  EXPECT_TRUE(unzip(root, tmpZip));
  captureOutput(nullptr);
  // "/" binds tighter than "+", so this is the path t / "inst" with tmpZip appended to it.
  EXPECT_EQ(printed, t / "inst" + tmpZip + "\nunzip:  go-pilvax\nunzip:  sub/f\n");
  EXPECT_EQ(readTestFile(t / "instgo-pilvax"), "node");
  EXPECT_EQ(readTestFile(t / "instsub/f"), "f");
}

// After the extraction the handle keeps no folder open: a folder made
// anew by the next program is the one later steps write into.
TEST(Unzip, LaterStepsSeeFoldersMadeAnew) {
  TempDir t;
  writeTestFile(t / tmpZip, buildZip({zipDirectory("chainNode/"), zipFile("chainNode/a", "a")}));
  // The same handle serves the extraction and the later write; a second one would not show whether
  // the first still held the folder open.
  RootedDir root = RootedDir::openPath(t.path());
  std::string printed;
  captureOutput(&printed);
  EXPECT_TRUE(unzip(root, tmpZip));
  captureOutput(nullptr);
  // An open descriptor follows its folder through a rename. Had the handle kept chainNode open,
  // the key would end up in old/, which the last check rules out.
  ASSERT_EQ(::rename((t / "chainNode").c_str(), (t / "old").c_str()), 0);
  ASSERT_EQ(::mkdir((t / "chainNode").c_str(), 0755), 0);
  EXPECT_EQ(root.writeFile("chainNode/key", "key", 0600).err, 0);
  EXPECT_EQ(readTestFile(t / "chainNode/key"), "key");
  EXPECT_FALSE(testPathExists(t / "old/key"));
}

// Archives this project's writer did not make: a field the writer and the
// reader got wrong together would pass every other test.
TEST(Unzip, ExtractsArchivesMadeByOtherArchivers) {
  for (const FixtureArchive& fixture : fixtureArchives()) {
    SCOPED_TRACE(fixture.file);
    TempDir t;
    const std::string archive = readTestFile(fixturePath(fixture.file));
    writeTestFile(t / tmpZip, archive);
    std::string printed;
    EXPECT_TRUE(unzipInto(t.path(), printed));
    std::string expected = t / tmpZip + "\n";
    std::map<std::string, std::string> want = {{tmpZip, archive}};
    // The lines are compared in order, so every fixture must hold its files in the order of
    // kFixtureFiles.
    for (const std::string& name : kFixtureFiles) {
      expected += "unzip:  " + name + "\n";
      want[name] = readTestFile(fixturePath("src/" + name));
    }
    // Used as map keys as they are, so the fixture's folder names must end in "/", as walk writes
    // them.
    for (const std::string& made : fixture.directories) want[made] = kDirMark;
    EXPECT_EQ(printed, expected);
    std::map<std::string, std::string> found;
    walk(t.path(), "", found);
    EXPECT_EQ(found, want);
  }
}

// The archive is read from its own inode to the end, whatever an entry
// is called, and an existing file is replaced by a new one, never
// rewritten in place (a reader keeps the old bytes; macOS keeps a signed
// program's state per inode).
TEST(Unzip, EveryFileIsANewFile) {
  TempDir t;
  const std::string big(300 * 1024, 'b');
  // The first entry bears the archive's own name, so that name already leads to another file while
  // three entries are still to be read. They come out right because reading goes on from the
  // descriptor opened at the start.
  writeTestFile(t / tmpZip, buildZip({zipStoredFile(tmpZip, "replaced"), zipFile("big", big),
                                      zipFile("old", "new"), zipStoredFile("last", "end")}));
  // The mode 0600 differs from what a new file gets, so the mode check below also shows that
  // nothing was taken over from the old file.
  writeTestFile(t / "old", "old bytes", 0600);
  struct stat before;
  ASSERT_EQ(::stat((t / "old").c_str(), &before), 0);
  // Kept open across the extraction, this stands for a program still reading the old file. It also
  // keeps the old inode in use, so its number cannot be given to the new file.
  const int held = ::open((t / "old").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);

  std::string printed;
  captureOutput(&printed);
  EXPECT_TRUE(extractInto(t.path()));
  captureOutput(nullptr);

  EXPECT_EQ(printed,
            t / tmpZip + "\nunzip:  " + tmpZip + "\nunzip:  big\nunzip:  old\nunzip:  last\n");
  EXPECT_EQ(readTestFile(t / tmpZip), "replaced");
  EXPECT_EQ(readTestFile(t / "big"), big);
  EXPECT_EQ(readTestFile(t / "last"), "end");
  EXPECT_EQ(readTestFile(t / "old"), "new");
  char bytes[32];
  // The buffer is larger than the 9 bytes of "old bytes", so a file that had been cut or grown in
  // place would show in the count.
  EXPECT_EQ(::pread(held, bytes, sizeof bytes, 0), 9);
  EXPECT_EQ(std::string(bytes, 9), "old bytes");
  ::close(held);
  struct stat after;
  ASSERT_EQ(::stat((t / "old").c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  // The umask can be read only by setting it, so it is set to 0 and put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(testFileMode(t / "old"), static_cast<int>(0666 & ~mask));
  // No temporary file is left beside them.
  std::map<std::string, std::string> found;
  walk(t.path(), "", found);
  // The four are tmpZip, big, old and last.
  EXPECT_EQ(found.size(), 4u);
}

// Another process keeps swapping a folder inside the installation
// directory for a link to a folder outside and back while the extraction
// writes thousands of files and folders into it, new folders and steps back
// among them: nothing may be created or changed outside.
TEST(Unzip, NothingLandsOutsideWhileAFolderIsSwappedForALink) {
  // Gives 2 + 500 * 5 = 2502 entries. Every one lies below sub/, the name being swapped, so any of
  // them may meet the link.
  std::vector<ZipBuildEntry> entries = {zipDirectory("sub/"), zipDirectory("sub/deep/")};
  for (int i = 0; i < 500; ++i) {
    const std::string n = std::to_string(i);
    entries.push_back(zipStoredFile("sub/victim", "bad"));
    entries.push_back(zipDirectory("sub/d" + n + "/"));
    entries.push_back(zipStoredFile("sub/d" + n + "/victim", "bad"));
    // Goes down into a new folder and back up before reaching deep/, so the step back also happens
    // while the names change.
    entries.push_back(zipStoredFile("sub/d" + n + "/../deep/victim", "bad"));
    entries.push_back(zipDirectory("sub/deep/e" + n + "/"));
  }
  const std::string archive = buildZip(entries);
  // Each file entry would write "bad" over a victim, and each new folder would add a key, so
  // either kind of escape changes this map.
  const std::map<std::string, std::string> outsideBefore = {
      {"victim", "keep"}, {"deep/", kDirMark}, {"deep/victim", "keep"}};

  size_t refused = 0;
  for (int run = 0; run < 10; ++run) {
    TempDir t;
    const std::string inner = t / "inner/";
    const std::string outside = t / "outside/";
    ASSERT_EQ(::mkdir(inner.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((outside + "deep").c_str(), 0755), 0);
    writeTestFile(outside + "victim", "keep");
    writeTestFile(outside + "deep/victim", "keep");
    ASSERT_EQ(::mkdir((inner + "sub").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((inner + "sub/deep").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (inner + "lnk").c_str()), 0);
    // Exchanged twice: the first call shows whether the system can do it, the second puts both
    // names back, so sub is the real folder when the race starts.
    if (!exchangeNames(inner + "sub", inner + "lnk") ||
        !exchangeNames(inner + "sub", inner + "lnk")) {
      GTEST_SKIP() << "the system cannot exchange two names atomically";
    }
    writeTestFile(inner + tmpZip, archive);

    std::atomic<bool> stop{false};
    // Both names exist at every moment, since the exchange is atomic; sub is either the folder or
    // the link, never absent.
    std::thread racer([&] {
      while (!stop.load(std::memory_order_relaxed)) exchangeNames(inner + "sub", inner + "lnk");
    });
    std::string printed;
    captureOutput(&printed);
    const bool result = extractInto(inner);
    captureOutput(nullptr);
    stop = true;
    // Joined before the checks, so nothing moves while the outside folder is listed, and before
    // the strings and the flag used by the thread go out of scope.
    racer.join();
    // Refused entries print a line each but do not make unzip return false.
    EXPECT_TRUE(result);
    for (const std::string& line : outputLines(printed)) {
      // Any line that is neither the archive's path nor an "unzip: " line is an error, that is, an
      // entry that was refused.
      if (line.compare(0, 7, "unzip: ") != 0 && line != inner + tmpZip) ++refused;
    }

    std::map<std::string, std::string> outsideAfter;
    // The inner folder is not compared: which entries were refused, and which of the two names
    // ends up as the link, depends on timing.
    walk(outside, "", outsideAfter);
    ASSERT_EQ(outsideAfter, outsideBefore) << "run " << run;
  }
  // The swaps did get in the way: some writes met the link and were refused.
  EXPECT_GT(refused, 0u);
}

TEST(Unzip, ReportsPermissionDeniedAndGoesOn) {
  TempDir t;
  const std::string inner = t / "inner/";
  ASSERT_EQ(::mkdir(inner.c_str(), 0755), 0);
  writeTestFile(inner + tmpZip, buildZip({zipDirectory("d/"), zipFile("f", "x")}));
  // Set after the archive is written, since from here on nothing can be created in the folder by
  // an ordinary user.
  ASSERT_EQ(::chmod(inner.c_str(), 0555), 0);
  // Root passes over permission bits, so the extraction runs in a child process as another user;
  // the child hands back its printed text and, as its status, 0 for true.
  ChildRun run = runChild(
      [&](std::string& text) {
        captureOutput(&text);
        const bool result = extractInto(inner);
        captureOutput(nullptr);
        return result ? 0 : 1;
      },
      ChildUser::Nobody);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.text, inner + tmpZip + "\nmkdir " + inner +
                          "d/: permission denied\nunzip:  f\nopen " + inner +
                          "f: permission denied\n");
}

// A name is outside as soon as its steps back outnumber the folders entered so far. For
// "a/../../x" the depth goes 1, 0, -1, so it is refused; "a/.." ends at 0 and passes. Empty
// components and "." do not count as folders, so "a//../.." is refused too.
TEST(EntryPath, ResolvesDotsAsTextComponentByComponent) {
  const struct {
    // A std::string, not a char pointer, so that the last name keeps its NUL byte. Its first
    // component is then three bytes long and is not "..", just as "a\..\..\x" is a single
    // component because a backslash separates nothing.
    std::string name;
    bool inside;
  } cases[] = {
      {"a", true},
      {"", true},
      {"/", true},
      {"/x", true},
      {"a/../b", true},
      {"a/..", true},
      {"./a/./b", true},
      {"...", true},
      {"..a/b..", true},
      {"a/b/../../c", true},
      {"a\\..\\..\\x", true},
      {".../..", true},
      {"..", false},
      {"../x", false},
      {"a/../../x", false},
      {"./../x", false},
      {"/../x", false},
      {"a//../..", false},
      {"a/b/../../../x", false},
      {"a/./../..", false},
      {"..\0/x"s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(entryStaysInside(c.name), c.inside);
  }
}

}  // namespace
