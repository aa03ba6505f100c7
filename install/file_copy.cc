#include "install/file_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/error_text.h"
#include "common/output.h"
#include "common/sys_file.h"

namespace {

constexpr size_t kChunk = 64 * 1024;

bool fail(const char* op, const std::string& path, int err) {
  printLine({pathErrorText(op, path, err)});
  return false;
}

int truncateToEmpty(int fd) {
  for (;;) {
    if (::ftruncate(fd, 0) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

bool copyFile(const std::string& source, const std::string& dest) {
  if (source.empty() || dest.empty()) {
    printLine({"source or dest is null"});
    return false;
  }

  // The source is declared first so that the destination is closed first.
  Fd in;
  // Non-blocking, so that a FIFO named as the key file cannot hold the open.
  if (int err = openFile(source, O_RDONLY | O_NONBLOCK, 0, in)) return fail("open", source, err);
  struct stat inStat;
  if (::fstat(in.get(), &inStat) != 0) return fail("open", source, errno);
  // Only a regular file has an end to copy up to; a FIFO or a device may block
  // or never end. A directory opens and fails on its first read, as it should.
  if (!S_ISREG(inStat.st_mode) && !S_ISDIR(inStat.st_mode)) return fail("open", source, EINVAL);
  int flags = ::fcntl(in.get(), F_GETFL);
  if (flags < 0 || ::fcntl(in.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return fail("open", source, errno);
  }

  Fd out;
  // 0600: what is copied here is the account's secret key.
  // Never written through a link: the key must land where it is named. A
  // FIFO in its place fails the open instead of blocking it.
  if (int err = openFile(dest, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600, out)) {
    return fail("open", dest, err);
  }
  struct stat outStat;
  if (::fstat(out.get(), &outStat) != 0) return fail("open", dest, errno);
  if (S_ISREG(outStat.st_mode)) {
    // Onto itself the bytes are already in place; truncating would destroy them.
    if (outStat.st_dev == inStat.st_dev && outStat.st_ino == inStat.st_ino) return true;
    // An older, longer file would otherwise keep its tail behind the copy.
    if (outStat.st_size > 0) {
      if (int err = truncateToEmpty(out.get())) return fail("write", dest, err);
    }
  }

  char buf[kChunk];
  for (;;) {
    ssize_t got = readRetry(in.get(), buf, sizeof buf);
    if (got < 0) return fail("read", source, errno);
    if (got == 0) return true;
    if (int err = writeAll(out.get(), buf, static_cast<size_t>(got))) {
      return fail("write", dest, err);
    }
  }
}
