// Any bytes as the install archive, extracted as the installer does it: the
// archive sits inside the directory it is extracted into. Aborts when the
// extraction leaves anything outside that directory, or anything in it that
// is neither a regular file nor a directory (a link could later be followed),
// or when the files hold more bytes than deflate can make of the archive's
// (at most 1032 to 1): only bytes serving as the data of several entries
// could give more. It also aborts when what the installer reads of the
// archive beforehand, to decide what an earlier installation's removal
// covers, disagrees with the extraction: whether it reads as a ZIP at all,
// and every name the extraction put at the top.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/output.h"
#include "common/sys_file.h"
#include "install/archive_tops.h"
#include "install/unzip.h"

namespace {

const char kArchive[] = "go-pilvaxInstall-mac.zip";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "zip_fuzz: %s\n", what.c_str());
  std::abort();
}

std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = ::opendir(path.c_str());
  if (!d) fail("opendir " + path + ": " + std::strerror(errno));
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  return names;
}

// Checks every object below path, then removes it, without following links.
// Adds the regular files' sizes to `bytes`.
void checkAndRemove(const std::string& path, uint64_t& bytes) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) fail("lstat " + path + ": " + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) {
    for (const std::string& name : listDir(path)) checkAndRemove(path + "/" + name, bytes);
    if (::rmdir(path.c_str()) != 0) fail("rmdir " + path + ": " + std::strerror(errno));
    return;
  }
  if (!S_ISREG(st.st_mode)) fail("extraction made a non-regular file: " + path);
  bytes += static_cast<uint64_t>(st.st_size);
  if (::unlink(path.c_str()) != 0) fail("unlink " + path + ": " + std::strerror(errno));
}

// Each level above the extraction directory must hold only the next level,
// so a name that climbs out by a few ".." is caught here, not in /tmp.
const char* const kLevels[] = {"a", "b", "inner"};

// Made once per process, emptied after each input, removed at exit. Never
// destroyed, so the exit handler can still read it.
const std::string& root() {
  static const std::string* path = [] {
    const char* base = std::getenv("TMPDIR");
    auto* made = new std::string(std::string(base && *base ? base : "/tmp") + "/zip-fuzz-XXXXXX");
    if (!::mkdtemp(made->data())) fail("mkdtemp: " + std::string(std::strerror(errno)));
    std::atexit([] { ::rmdir(root().c_str()); });
    return made;
  }();
  return *path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string level = root();
  for (const char* name : kLevels) {
    level += "/";
    level += name;
    if (::mkdir(level.c_str(), 0777) != 0) fail("mkdir " + level + ": " + std::strerror(errno));
  }
  std::string installDir = level + "/";
  if (writeWholeFile(installDir + kArchive, std::string(reinterpret_cast<const char*>(data), size),
                     0644) != 0) {
    fail("cannot write the archive");
  }

  // Before the extraction, which may write over the archive.
  const ArchiveFacts facts = examineArchive(AT_FDCWD, installDir + kArchive, false);

  std::string printed;
  captureOutput(&printed);
  RootedDir extraction = RootedDir::openPath(installDir);
  bool opened = unzip(extraction, kArchive);
  captureOutput(nullptr);

  std::string firstLine = installDir + kArchive + "\n";
  if (printed.compare(0, firstLine.size(), firstLine) != 0) fail("first line is not the path");
  if (!opened) {
    if (printed.find('\n', firstLine.size()) != printed.size() - 1) {
      fail("a refused archive printed other than one error line");
    }
    std::vector<std::string> names = listDir(installDir);
    if (names.size() != 1 || names[0] != kArchive) fail("a refused archive wrote something");
  }
  if (facts.readsAsZip() != opened) {
    fail("the look before and the extraction disagree on the archive");
  }
  for (const std::string& name : listDir(installDir)) {
    if (name == kArchive) continue;
    struct stat st;
    if (::lstat((installDir + name).c_str(), &st) != 0) fail("lstat " + name);
    const TopEntry made{name, S_ISDIR(st.st_mode) ? EntryKind::Directory : EntryKind::Regular};
    if (std::find(facts.tops.begin(), facts.tops.end(), made) == facts.tops.end()) {
      fail("the extraction put at the top what the look before does not list: " + name);
    }
  }

  std::string above = root();
  for (const char* name : kLevels) {
    std::vector<std::string> names = listDir(above);
    if (names.size() != 1 || names[0] != name) fail("something was written outside " + installDir);
    above += "/";
    above += name;
  }
  uint64_t bytes = 0;
  checkAndRemove(root() + "/" + kLevels[0], bytes);
  // The archive itself is among the files.
  if (bytes > 1033 * static_cast<uint64_t>(size)) fail("the files hold more than the archive can");
  return 0;
}
