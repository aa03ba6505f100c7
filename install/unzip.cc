#include "install/unzip.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string_view>
#include <vector>

#include "common/error_text.h"
#include "common/output.h"
#include "common/path_components.h"
#include "common/sys_file.h"
#include "install/dir_walk.h"
#include "install/entry_path.h"
#include "install/install_values.h"
#include "install/zip_reader.h"

namespace {

constexpr size_t kCopyChunk = 1024 * 1024;

// The macOS archiver's metadata folder; matched as a plain prefix.
constexpr std::string_view kMacMetadata = "__MACOSX";

constexpr int kCreateNew = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;

// An extracted file, always a new inode: created under the entry's own name
// when nothing stands there, else under a temporary name in the same folder
// and renamed over the old file once complete. So a file being read (the
// archive itself, under any spelling a case-insensitive volume takes for its
// name) is never rewritten, and a file that fails leaves nothing behind: an
// earlier file of the same name stays as it was. Until kept, the new file
// is removed when the object goes, whatever the way out.
class NewFile {
 public:
  NewFile(int parent, std::string_view leaf) : parent_(parent), leaf_(leaf) {}
  ~NewFile() {
    fd_.reset();
    if (made_) ::unlinkat(parent_, temp_.empty() ? leaf_.c_str() : temp_.c_str(), 0);
  }
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  // 0, EISDIR for a directory in the way, ELOOP for a link, or the error number.
  int create() {
    // Twice: what stood there may be gone between the open and the look at it.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const int err = openFileAt(parent_, leaf_, kCreateNew, 0666, fd_);
      if (err != EEXIST) {
        made_ = err == 0;
        return err;
      }
      struct stat st;
      if (::fstatat(parent_, leaf_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return errno;
      }
      if (S_ISDIR(st.st_mode)) return EISDIR;
      if (S_ISLNK(st.st_mode)) return ELOOP;
      return createTemporary();
    }
    return EEXIST;
  }

  int fd() const { return fd_.get(); }

  // Puts the complete file in place; 0 or the error number.
  int keep() {
    fd_.reset();
    if (!temp_.empty() && ::renameat(parent_, temp_.c_str(), parent_, leaf_.c_str()) != 0) {
      return errno;
    }
    made_ = false;
    return 0;
  }

 private:
  int createTemporary() {
    static unsigned serial = 0;
    static const std::string prefix = ".unzip-" + std::to_string(::getpid()) + "-";
    int err = EEXIST;
    for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
      temp_ = prefix + std::to_string(++serial);
      if (temp_ == leaf_) continue;
      err = openFileAt(parent_, temp_, kCreateNew, 0666, fd_);
    }
    made_ = err == 0;
    if (!made_) temp_.clear();
    return err;
  }

  int parent_;
  std::string leaf_;
  std::string temp_;  // empty: written under leaf_ itself
  Fd fd_;
  bool made_ = false;
};

// The system would refuse the whole path; it is refused before any part
// of it is made, with the system's own error.
bool tooLong(const std::string& installDir, std::string_view name) {
  return installDir.size() + name.size() >= PATH_MAX;
}

class Extraction {
 public:
  Extraction(const std::string& installDir, const std::string& archivePath, ZipReader& reader)
      : installDir_(installDir), archivePath_(archivePath), reader_(reader) {
    tree_.open(installDir);
  }

  void entry(size_t i) {
    const std::string_view name = reader_.name(i);
    if (name.substr(0, kMacMetadata.size()) == kMacMetadata) return;
    if (!entryStaysInside(name)) return;
    if (isDirectoryEntry(reader_.entry(i), name)) {
      const int err = tooLong(installDir_, name) ? ENAMETOOLONG : tree_.makeDirectories(name, 0777);
      if (err != 0) printLine({pathErrorText("mkdir", installDir_ + std::string(name), err)});
      return;
    }
    if (ZipStatus st = reader_.openEntry(i); !st.ok()) {
      printLine({zipErrorText(st, archivePath_)});
      return;
    }
    printLine({"unzip: ", name});
    target_.assign(installDir_).append(name);
    writeFile(name);
  }

 private:
  void writeFile(std::string_view name) {
    int parent = -1;
    std::string_view leaf;
    int err = holdsNul(target_) ? EINVAL : tooLong(installDir_, name) ? ENAMETOOLONG : 0;
    if (err == 0) err = openParent(name, parent, leaf);
    if (err != 0) {
      printLine({pathErrorText("open", target_, err)});
      return;
    }
    NewFile out(parent, leaf);
    if (int err = out.create()) {
      printLine({pathErrorText("open", target_, err)});
      return;
    }
    if (!copy(out.fd())) return;
    if (int err = out.keep()) printLine({pathErrorText("open", target_, err)});
  }

  // The open directory that holds the file and the file's name in it.
  // A name whose last component is "." or ".." names a directory.
  int openParent(std::string_view name, int& parent, std::string_view& leaf) {
    size_t start = 0;
    forEachComponent(name, [&](std::string_view part, size_t end) {
      leaf = part;
      start = end - part.size();
      return true;
    });
    if (leaf.empty() || leaf == "." || leaf == "..") {
      const int err = tree_.openDirectory(name, parent);
      return err != 0 ? err : EISDIR;
    }
    return tree_.openDirectory(name.substr(0, start), parent);
  }

  // Copies the entry's data into fd until it ends; false, with its line
  // printed, when the data fails its check or a write fails.
  bool copy(int fd) {
    if (buffer_.empty()) buffer_.resize(kCopyChunk);
    for (;;) {
      const ssize_t got = reader_.readEntry(buffer_.data(), buffer_.size());
      if (got == 0) return true;
      if (got < 0) {
        printLine({zipErrorText(reader_.streamStatus(), archivePath_)});
        return false;
      }
      if (int err = writeAll(fd, buffer_.data(), static_cast<size_t>(got))) {
        printLine({pathErrorText("write", target_, err)});
        return false;
      }
    }
  }

  const std::string& installDir_;
  const std::string& archivePath_;
  ZipReader& reader_;
  DirWalk tree_;
  std::vector<char> buffer_;
  std::string target_;
};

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

  Extraction extraction(installDir, archivePath, reader);
  for (size_t i = 0; i < reader.entryCount(); ++i) {
    // Memory runs out for this entry only; the next may need less.
    try {
      extraction.entry(i);
    } catch (const std::bad_alloc&) {
      printLine({zipErrorText(ZipStatus{ZipError::kNoMemory, 0}, archivePath)});
    }
  }
  return true;
}
