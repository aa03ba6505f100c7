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
#include "common/sys_file.h"
#include "install/entry_path.h"
#include "install/zip_reader.h"

namespace {

constexpr size_t kCopyChunk = 1024 * 1024;

// The system would refuse the whole path; it is refused before any part
// of it is made, with the system's own error.
bool tooLong(const RootedDir& root, std::string_view name) {
  return root.shownDir().size() + name.size() >= PATH_MAX;
}

class Extraction {
 public:
  Extraction(RootedDir& root, const std::string& archivePath, ZipReader& reader)
      : root_(root), archivePath_(archivePath), reader_(reader) {}

  void entry(size_t i) {
    const std::string_view name = reader_.name(i);
    if (!entryIsExtracted(name)) return;
    if (isDirectoryEntry(reader_.entry(i), name)) {
      const int err = tooLong(root_, name) ? ENAMETOOLONG : root_.makeDirectories(name, 0777);
      if (err != 0) printLine({pathErrorText("mkdir", root_.shown(name), err)});
      return;
    }
    if (ZipStatus st = reader_.openEntry(i); !st.ok()) {
      printLine({zipErrorText(st, archivePath_)});
      return;
    }
    printLine({"unzip: ", name});
    target_.assign(root_.shownDir()).append(name);
    writeFile(name);
  }

 private:
  void writeFile(std::string_view name) {
    int err = holdsNul(target_) ? EINVAL : tooLong(root_, name) ? ENAMETOOLONG : 0;
    NewFile out;
    if (err == 0) err = root_.createFile(name, 0666, out, &folders_);
    if (err != 0) {
      printLine({pathErrorText("open", target_, err)});
      return;
    }
    if (!copy(out.fd())) return;
    if ((err = out.close()) != 0) {
      printLine({pathErrorText("write", target_, err)});
    } else if ((err = out.keep()) != 0) {
      printLine({pathErrorText("open", target_, err)});
    }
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

  RootedDir& root_;
  const std::string& archivePath_;
  ZipReader& reader_;
  std::vector<char> buffer_;
  std::string target_;
  // The folders this extraction fills, kept open while it runs: it alone
  // walks the tree many times over, and what the node's init makes later is
  // walked afresh.
  FolderCache folders_;
};

}  // namespace

bool unzip(RootedDir& root, const std::string& archiveName) {
  const std::string archivePath = root.shown(archiveName);
  printLine({archivePath});
  Fd archive;
  if (int err = root.openForReading(archiveName, archive)) {
    printLine({zipErrorText(ZipStatus{ZipError::kOpen, err}, archivePath)});
    return false;
  }
  return unzipOpened(std::move(archive), archivePath, root);
}

bool unzipOpened(Fd archive, const std::string& archivePath, RootedDir& root) {
  struct stat st;
  if (::fstat(archive.get(), &st) != 0) {
    printLine({zipErrorText(ZipStatus{ZipError::kRead, errno}, archivePath)});
    return false;
  }
  const uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  ZipReader reader;
  if (ZipStatus status = reader.open(std::make_unique<FileSource>(std::move(archive), size));
      !status.ok()) {
    printLine({zipErrorText(status, archivePath)});
    return false;
  }

  Extraction extraction(root, archivePath, reader);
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
