#include "install/unzip.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/error_text.h"
#include "common/output.h"
#include "common/path_components.h"
#include "common/sys_file.h"
#include "install/entry_path.h"
#include "install/install_values.h"
#include "install/zip_reader.h"

namespace {

constexpr size_t kCopyChunk = 1024 * 1024;

// The macOS archiver's metadata folder; matched as a plain prefix.
constexpr std::string_view kMacMetadata = "__MACOSX";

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
    int verdict = 0;
    const bool allChecked = forEachComponent(parent, [&](std::string_view part, size_t end) {
      // ".." is resolved by the system against the real directory before it.
      if (part == "." || part == "..") return true;
      const std::string_view prefix = parent.substr(0, end);
      if (contains(prefix)) return true;
      probe_.assign(installDir_).append(prefix);
      struct stat st;
      if (lstatPath(probe_, st) != 0) return false;
      if (S_ISLNK(st.st_mode)) verdict = ELOOP;
      else if (!S_ISDIR(st.st_mode)) verdict = ENOTDIR;
      if (verdict != 0) return false;
      add(prefix);
      return true;
    });
    if (allChecked) add(parent);
    return verdict;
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
  std::string path;
  return forEachComponent(name, [&](std::string_view part, size_t end) {
    if (part == "." || part == "..") return true;
    const std::string_view prefix = name.substr(0, end);
    if (known.contains(prefix)) return true;
    path.assign(installDir).append(prefix);
    if (int err = ensureDirectory(path, 0777, false)) {
      error = pathErrorText("mkdir", installDir + std::string(name), err);
      return false;
    }
    known.add(prefix);
    return true;
  });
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
