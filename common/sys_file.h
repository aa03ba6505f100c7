#pragma once

// Thin wrappers over the POSIX calls the programs make on paths and files.
// Every call that takes a path refuses one holding a NUL byte with EINVAL
// before the system sees it, so a path is never cut short. Every descriptor
// is opened with O_CLOEXEC; reads and writes are retried on EINTR.

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>

/// Owns one file descriptor and closes it on destruction (never retried).
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
/// Owns one directory stream and closes it on destruction.
using DirStream = std::unique_ptr<DIR, DirCloser>;

/// True when the text holds a NUL byte and so cannot reach the system whole.
bool holdsNul(const std::string& path);

/// open(2) with O_CLOEXEC added; returns 0 or the error number.
int openFile(const std::string& path, int flags, mode_t mode, Fd& out);

/// openat(2) with O_CLOEXEC added; returns 0 or the error number.
int openFileAt(int dirfd, const std::string& path, int flags, mode_t mode, Fd& out);

/// stat(2), following symbolic links; returns 0 or the error number.
int statPath(const std::string& path, struct stat& st);

/// lstat(2); returns 0 or the error number.
int lstatPath(const std::string& path, struct stat& st);

/// mkdir(2) of one directory; returns 0 or the error number (EEXIST included).
int makeOneDirectory(const std::string& path, mode_t mode);

/// Makes one directory `path` relative to the directory open as dirfd
/// (AT_FDCWD: the working directory), or accepts a directory already there,
/// whatever mkdir answered (some file systems say EACCES or EROFS, not
/// EEXIST). With followLinks false only a real directory counts, never a
/// link to one. Returns 0, ENOTDIR when something else stands there, or the
/// error number.
int ensureDirectoryAt(int dirfd, const std::string& path, mode_t mode, bool followLinks);

/// read(2) retried on EINTR; returns the count or -1 with errno set.
ssize_t readRetry(int fd, void* buf, size_t n);

/// pread(2) retried on EINTR, looping until n bytes or end of file;
/// returns the count or -1 with errno set.
ssize_t preadFull(int fd, void* buf, size_t n, off_t offset);

/// Writes all n bytes, looping over short writes; returns 0 or the error number.
int writeAll(int fd, const void* buf, size_t n);

/// Reads from fd to end of file, appending to out; returns 0 or the error number
/// (out keeps the bytes read before the failure). Past `limit` bytes in out
/// the read stops with EFBIG, so that a file that never ends cannot be read
/// until memory runs out.
int readToEnd(int fd, std::string& out, size_t limit = static_cast<size_t>(-1));

/// Far above any real config, startupParameter, key file or bootnodes list.
/// A longer file is taken for a mistake, not read (see common/file_read.h).
constexpr off_t kSmallFileLimit = off_t{8} << 20;

/// Creates or truncates path with mode (before the umask) and writes data.
/// A symbolic link at path is not followed (ELOOP); a FIFO without a reader
/// fails (ENXIO) instead of blocking.
/// Returns 0 or the error number (of the open, a write, or the close).
int writeWholeFile(const std::string& path, const std::string& data, mode_t mode);

/// Adds 022 to the process's umask and keeps a stricter one: nothing the
/// program or a child it starts (cp, the node) makes is writable by group
/// or others, whatever umask it was started with.
void raiseCreationMask();

/// Opens the null device on any of descriptors 0, 1 and 2 that is closed, so
/// that no file opened later takes a standard descriptor's number.
void ensureStandardDescriptors();
