#include "install/unzip.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/error_text.h"
#include "common/output.h"
#include "common/sys_file.h"
#include "install/entry_path.h"
#include "install/install_values.h"
#include "install/zip_reader.h"

namespace {

constexpr size_t kCopyChunk = 1024 * 1024;

// The macOS archiver's metadata folder; matched as a plain prefix.
constexpr std::string_view kMacMetadata = "__MACOSX";

// EEXIST counts as success only for a real directory: lstat, on the path
// without its trailing slashes (which would make lstat follow a link).
int checkExistingDirectory(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  struct stat st;
  if (int err = lstatPath(path.substr(0, end), st)) return err;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

int makeOne(const std::string& path) {
  int err = makeOneDirectory(path, 0777);
  return err == EEXIST ? checkExistingDirectory(path) : err;
}

// Directories below installDir, as text prefixes of entry names, whose
// every component is known to be a real directory: made here, or checked
// with lstat. Nothing can make an entry stale within one extraction: no
// directory is ever removed or replaced (a file's open cannot replace one,
// and no link is ever created), so a directory once checked stays one.
class KnownDirectories {
 public:
  explicit KnownDirectories(const std::string& installDir) : installDir_(installDir) {}

  bool contains(std::string_view prefix) {
    key_.assign(prefix);  // reused, so that a lookup does not allocate
    return known_.count(key_) != 0;
  }
  void add(std::string_view prefix) { known_.emplace(prefix); }

  // 0, ELOOP or ENOTDIR: whether a file entry's parent path holds a link or a
  // non-directory. O_NOFOLLOW guards only the last component; this guards
  // the others, so that a leftover link cannot carry a write outside. A
  // component that cannot be checked (missing, unreadable) is left to the
  // open, which reports it as it would anyway. Only successes are kept.
  int checkParent(std::string_view name) {
    const size_t last = name.rfind('/');
    if (last == std::string_view::npos) return 0;
    const std::string_view parent = name.substr(0, last);
    if (contains(parent)) return 0;
    size_t start = 0;
    while (start < parent.size()) {
      const size_t slash = parent.find('/', start);
      const size_t partEnd = slash == std::string_view::npos ? parent.size() : slash;
      const std::string_view part = parent.substr(start, partEnd - start);
      start = partEnd + 1;
      // ".." is resolved by the system against the real directory before it.
      if (part.empty() || part == "." || part == "..") continue;
      const std::string_view prefix = parent.substr(0, partEnd);
      if (contains(prefix)) continue;
      probe_.assign(installDir_).append(prefix);
      struct stat st;
      if (lstatPath(probe_, st) != 0) return 0;
      if (S_ISLNK(st.st_mode)) return ELOOP;
      if (!S_ISDIR(st.st_mode)) return ENOTDIR;
      add(prefix);
    }
    add(parent);
    return 0;
  }

 private:
  const std::string& installDir_;
  std::unordered_set<std::string> known_;
  std::string key_;
  std::string probe_;
};

// Makes installDir + name and every missing directory on the way, one
// component at a time, so that only real directories are walked into: a
// link or a file in the way is an error, never followed. Returns false with
// the error line set; it names the whole path, as one mkdir of it would.
bool makeEntryDirectory(const std::string& installDir, std::string_view name,
                        KnownDirectories& known, std::string& error) {
  std::string prefix = installDir;
  size_t start = 0;
  while (start < name.size()) {
    const size_t slash = name.find('/', start);
    const size_t partEnd = slash == std::string_view::npos ? name.size() : slash;
    const size_t next = slash == std::string_view::npos ? name.size() : slash + 1;
    const std::string_view part = name.substr(start, partEnd - start);
    prefix.append(name.substr(start, next - start));
    start = next;
    if (part.empty() || part == "." || part == "..") continue;
    if (known.contains(name.substr(0, partEnd))) continue;
    if (int err = makeOne(prefix)) {
      error = pathErrorText("mkdir", installDir + std::string(name), err);
      return false;
    }
    known.add(name.substr(0, partEnd));
  }
  return true;
}

// Copies the entry's data into fd until it ends. A fault of the archive's
// data is not reported: the file keeps what was written. A failed write
// (a full disk) is, or a cut-short file would pass for a complete one.
void copyEntry(ZipReader& reader, int fd, const std::string& target, std::vector<char>& buffer) {
  for (;;) {
    ssize_t got = reader.readEntry(buffer.data(), buffer.size());
    if (got <= 0) return;
    if (int err = writeAll(fd, buffer.data(), static_cast<size_t>(got))) {
      printLine({pathErrorText("write", target, err)});
      return;
    }
  }
}

}  // namespace

bool unzip() { return unzipArchive(dir, tmpZip); }

bool unzipArchive(const std::string& installDir, const std::string& archiveName) {
  const std::string archivePath = installDir + archiveName;
  printLine({archivePath});

  ZipReader reader;
  if (ZipStatus st = reader.open(archivePath); !st.ok()) {
    printLine({zipErrorText(st, archivePath)});
    return false;
  }

  std::vector<char> buffer(kCopyChunk);
  std::string target;
  std::string error;
  KnownDirectories known(installDir);
  for (size_t i = 0; i < reader.entryCount(); ++i) {
    const std::string_view name = reader.name(i);
    if (name.substr(0, kMacMetadata.size()) == kMacMetadata) continue;
    if (!entryStaysInside(name)) continue;
    if (isDirectoryEntry(reader.entry(i), name)) {
      if (!makeEntryDirectory(installDir, name, known, error)) printLine({error});
      continue;
    }

    if (ZipStatus st = reader.openEntry(i); !st.ok()) {
      printLine({zipErrorText(st, archivePath)});
      continue;
    }
    printLine({"unzip: ", name});
    target.assign(installDir).append(name);
    if (int err = known.checkParent(name)) {
      printLine({pathErrorText("open", target, err)});
      continue;
    }
    Fd out;
    // No link is ever created below the directory; O_NOFOLLOW keeps one that
    // is there anyway (left by a failed removal) from redirecting the write.
    if (int err = openFile(target, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666, out)) {
      printLine({pathErrorText("open", target, err)});
      continue;
    }
    copyEntry(reader, out.get(), target, buffer);
  }
  return true;
}
