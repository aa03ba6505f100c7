#include "common/sys_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <fcntl.h>
#include <unistd.h>

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int Fd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void Fd::reset(int fd) {
  // close() is never retried: on EINTR the descriptor is already gone.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool holdsNul(const std::string& path) { return path.find('\0') != std::string::npos; }

int openFile(const std::string& path, int flags, mode_t mode, Fd& out) {
  return openFileAt(AT_FDCWD, path, flags, mode, out);
}

int openFileAt(int dirfd, const std::string& path, int flags, mode_t mode, Fd& out) {
  if (holdsNul(path)) return EINVAL;
  for (;;) {
    int fd = ::openat(dirfd, path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) {
      out.reset(fd);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

int statPath(const std::string& path, struct stat& st) {
  if (holdsNul(path)) return EINVAL;
  return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
}

int lstatPath(const std::string& path, struct stat& st) {
  if (holdsNul(path)) return EINVAL;
  return ::lstat(path.c_str(), &st) == 0 ? 0 : errno;
}

int makeOneDirectory(const std::string& path, mode_t mode) {
  if (holdsNul(path)) return EINVAL;
  return ::mkdir(path.c_str(), mode) == 0 ? 0 : errno;
}

int ensureDirectoryAt(int dirfd, const std::string& path, mode_t mode, bool followLinks) {
  if (holdsNul(path)) return EINVAL;
  if (::mkdirat(dirfd, path.c_str(), mode) == 0) return 0;
  const int err = errno;
  // Without its trailing slashes, so that lstat does not follow a link.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  struct stat st;
  const std::string bare = path.substr(0, end);
  const int probe =
      ::fstatat(dirfd, bare.c_str(), &st, followLinks ? 0 : AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
  if (probe == 0 && S_ISDIR(st.st_mode)) return 0;
  if (err != EEXIST) return err;
  return probe == 0 ? ENOTDIR : probe;
}

ssize_t readRetry(int fd, void* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd, buf, n);
    if (got >= 0 || errno != EINTR) return got;
  }
}

ssize_t preadFull(int fd, void* buf, size_t n, off_t offset) {
  size_t done = 0;
  auto* p = static_cast<char*>(buf);
  while (done < n) {
    ssize_t got = ::pread(fd, p + done, n - done, offset + static_cast<off_t>(done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

int writeAll(int fd, const void* buf, size_t n) {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t put = ::write(fd, p, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (put == 0) return EIO;
    p += put;
    n -= static_cast<size_t>(put);
  }
  return 0;
}

int readToEnd(int fd, std::string& out, size_t limit) {
  char buf[64 * 1024];
  for (;;) {
    ssize_t got = readRetry(fd, buf, sizeof buf);
    if (got < 0) return errno;
    if (got == 0) return 0;
    if (static_cast<size_t>(got) > limit - std::min(limit, out.size())) return EFBIG;
    // A file larger than memory is a read that fails, not a crash.
    try {
      out.append(buf, static_cast<size_t>(got));
    } catch (const std::bad_alloc&) {
      return ENOMEM;
    } catch (const std::length_error&) {
      return ENOMEM;
    }
  }
}

int writeWholeFile(const std::string& path, const std::string& data, mode_t mode) {
  Fd fd;
  if (int err = openFile(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK, mode, fd)) {
    return err;
  }
  if (int err = writeAll(fd.get(), data.data(), data.size())) return err;
  // A file system that stores the data only at close (NFS, SMB) reports a
  // failed write there.
  return ::close(fd.release()) == 0 ? 0 : errno;
}

void raiseCreationMask() {
  const mode_t started = ::umask(022);
  ::umask(started | 022);
}

void ensureStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() takes the lowest free number, which is this one; it stays open
    // for the life of the program, and the children inherit it.
    int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}
