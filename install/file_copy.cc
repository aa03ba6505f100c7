#include "install/file_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "common/error_text.h"
#include "common/output.h"
#include "common/sys_file.h"

namespace {

constexpr size_t kChunk = 64 * 1024;

// The copy of copyFile once both names are given: what failed, if anything.
PathError copyBounded(const std::string& source, RootedDir& root, const std::string& dest,
                      size_t limit) {
  Fd in;
  // Non-blocking, so that a FIFO named as the key file cannot hold the open.
  if (int err = openFile(source, O_RDONLY | O_NONBLOCK, 0, in)) return {"open", source, err};
  struct stat inStat;
  if (::fstat(in.get(), &inStat) != 0) return {"open", source, errno};
  // Only a regular file has an end to copy up to; a FIFO or a device may block
  // or never end. A directory opens and fails on its first read, as it should.
  if (!S_ISREG(inStat.st_mode) && !S_ISDIR(inStat.st_mode)) return {"open", source, EINVAL};
  if (S_ISREG(inStat.st_mode) && static_cast<uint64_t>(inStat.st_size) > limit) {
    return {"read", source, EFBIG};
  }
  int flags = ::fcntl(in.get(), F_GETFL);
  if (flags < 0 || ::fcntl(in.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return {"open", source, errno};
  }

  // Read from its own inode to the end, the source may even be the file
  // being replaced.
  NewFile out;
  if (int err = root.createFile(dest, 0600, out)) return {"open", root.shown(dest), err};
  char buf[kChunk];
  for (size_t copied = 0;;) {
    ssize_t got = readRetry(in.get(), buf, sizeof buf);
    if (got < 0) return {"read", source, errno};
    if (got == 0) break;
    if (static_cast<size_t>(got) > limit - copied) return {"read", source, EFBIG};
    copied += static_cast<size_t>(got);
    if (int err = writeAll(out.fd(), buf, static_cast<size_t>(got))) {
      return {"write", root.shown(dest), err};
    }
  }
  if (int err = out.close()) return {"write", root.shown(dest), err};
  if (int err = out.keep()) return {"open", root.shown(dest), err};
  return {};
}

}  // namespace

bool copyFile(const std::string& source, RootedDir& root, const std::string& dest, size_t limit) {
  if (source.empty() || dest.empty()) {
    printLine({"source or dest is null"});
    return false;
  }
  const PathError failure = copyBounded(source, root, dest, limit);
  if (failure.failed()) printLine({failure.text()});
  return !failure.failed();
}
