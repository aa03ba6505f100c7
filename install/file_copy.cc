#include "install/file_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "common/error_text.h"
#include "common/file_read.h"
#include "common/output.h"
#include "common/sys_file.h"

namespace {

constexpr size_t kChunk = 64 * 1024;

/// Opens source for the copy, non-blocking so that a FIFO named as the key
/// file cannot hold the open, and judges what opened.
PathError openSource(const std::string& source, size_t limit, Fd& in, struct stat& st) {
  if (int err = openFile(source, O_RDONLY | O_NONBLOCK, 0, in)) return {"open", source, err};
  if (::fstat(in.get(), &st) != 0) return {"open", source, errno};
  // Only a regular file has an end to copy up to; a FIFO or a device may block
  // or never end. A directory opens and fails on its first read, as it should.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return {"open", source, EINVAL};
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > limit) {
    return {"read", source, EFBIG};
  }
  return {};
}

// The copy of copyFile once both names are given: what failed, if anything.
PathError copyBounded(const std::string& source, RootedDir& root, const std::string& dest,
                      size_t limit) {
  Fd in;
  struct stat inStat;
  if (PathError opened = openSource(source, limit, in, inStat); opened.failed()) return opened;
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

std::string copySourceFault(const std::string& source, size_t limit, FileRead* contents) {
  Fd in;
  struct stat st;
  PathError fault = openSource(source, limit, in, st);
  if (!fault.failed() && S_ISDIR(st.st_mode)) fault = {"read", source, EISDIR};
  if (fault.failed()) return fault.text();
  if (contents) *contents = readBounded(in.get(), limit);
  return "";
}

bool copyFile(const std::string& source, RootedDir& root, const std::string& dest, size_t limit) {
  if (source.empty() || dest.empty()) {
    printLine({"source or dest is null"});
    return false;
  }
  const PathError failure = copyBounded(source, root, dest, limit);
  if (failure.failed()) printLine({failure.text()});
  return !failure.failed();
}
