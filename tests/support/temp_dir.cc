/*
 * Gives tests a scratch directory and helpers to write, read and inspect files. Failed reads and
 * writes end in die(), which reports errno and aborts, so helpers that hold an error code as a
 * value store it in errno first. Removal ignores errors instead.
 */
#include "tests/support/temp_dir.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <utility>

#include "common/file_read.h"
#include "common/sys_file.h"

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "test support: %s: %s\n", what.c_str(), std::strerror(errno));
  std::abort();
}

}  // namespace

TempDir::TempDir() {
  const char* env = std::getenv("TMPDIR");
  std::string base = env && *env ? env : "/tmp";
  // macOS's per-user TMPDIR ends in "/" and lies below a link (/var is
  // /private/var): tests compare paths the programs resolved themselves.
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  char resolved[PATH_MAX];
  if (!::realpath(base.c_str(), resolved)) die("realpath " + base);
  base = resolved;
  // Avoids a doubled slash: a base of "/" gives "/pilvax-test-XXXXXX".
  if (base == "/") base.clear();
  std::string tmpl = base + "/pilvax-test-XXXXXX";
  // mkdtemp replaces the X's in place, so tmpl holds the real name afterwards.
  if (!::mkdtemp(tmpl.data())) die("mkdtemp " + tmpl);
  // Permission tests drop privileges; they must still reach their files.
  ::chmod(tmpl.c_str(), 0755);
  path_ = tmpl + "/";
}

TempDir::~TempDir() { removeTreeForTest(path_.substr(0, path_.size() - 1)); }

// lstat makes a link to a directory count as a link, so it is unlinked and its target left alone.
// Directories become 0700 first, so one a test made unreadable can still be emptied.
void removeTreeForTest(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    ::chmod(path.c_str(), 0700);
    if (DIR* d = ::opendir(path.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        removeTreeForTest(path + "/" + name);
      }
      ::closedir(d);
    }
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

// Unlinking first replaces a link at path rather than writing through it. The final chmod restores
// mode bits the umask may have cleared.
void writeTestFile(const std::string& path, const std::string& data, unsigned mode) {
  ::unlink(path.c_str());
  if (int err = writeWholeFile(path, data, static_cast<mode_t>(mode))) {
    errno = err;
    die("write " + path);
  }
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::string readTestFile(const std::string& path) {
  // The bound is the largest size_t, in effect no limit.
  FileRead r = readBoundedFile(path, static_cast<size_t>(-1), FileKinds::kAny);
  if (!r.whole()) {
    errno = r.err;
    die(std::string(r.op) + " " + path);
  }
  return std::move(r.bytes);
}

std::string withDirFor(const std::string& text, const std::string& dir) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 3, "{d}") == 0) {
      out += dir;
      // Together with the loop's ++i this skips all three characters; the inserted dir is not
      // scanned again.
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// References stay valid as the map grows, but later changes to the file go unseen.
const std::string& fileBytes(const std::string& path) {
  static std::map<std::string, std::string> cache;
  auto it = cache.find(path);
  if (it == cache.end()) it = cache.emplace(path, readTestFile(path)).first;
  return it->second;
}

// A dangling symbolic link counts as existing.
bool testPathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

int testFileMode(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return -1;
  // Drops the file type: 0100644 becomes 0644.
  return static_cast<int>(st.st_mode & 07777);
}
