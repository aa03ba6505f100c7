/* A full disk for tests, loaded with LD_PRELOAD (Linux only).
 *
 *   FAULT_ENOSPC_AFTER=N   after N bytes written to regular files, writes
 *                          fail with ENOSPC; the write that crosses N is cut
 *                          short, as on a real disk.
 *   FAULT_ENOSPC_PATH=S    only files whose path contains S count and fail.
 *   FAULT_CLOSE_PATH=S     closing a file opened for writing whose path
 *                          contains S loses what was written (the file is
 *                          left empty) and fails with EIO, as a network file
 *                          system that stores the data only at close does.
 *   FAULT_GROW_PATH=S      the first read of a file whose path contains S
 *   FAULT_GROW_BY=N        finds it N bytes longer than it was when opened,
 *                          as a file another process appends to meanwhile.
 *
 * Only the process started with the shim sees the full disk: the shim takes
 * itself out of the environment, so children (cp, chmod, the node) write as
 * usual. Pipes, terminals and sockets are never touched, so output flows. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

static unsigned long long budget;
static const char* path_filter;
static int enabled;
static const char* close_filter;
static const char* grow_filter;
static unsigned long long grow_by;

/* The variable's value, taken out of the environment, or NULL when unset or empty. */
static const char* take(const char* name) {
  const char* value = getenv(name);
  const char* kept = value && *value ? strdup(value) : NULL;
  unsetenv(name);
  return kept;
}

/* The variable as a number, taken out of the environment; 0 when unset. */
static int take_number(const char* name, unsigned long long* out) {
  const char* value = getenv(name);
  int given = value && *value;
  *out = given ? strtoull(value, NULL, 10) : 0;
  unsetenv(name);
  return given;
}

__attribute__((constructor)) static void fault_shim_init(void) {
  unsetenv("LD_PRELOAD");
  close_filter = take("FAULT_CLOSE_PATH");
  grow_filter = take("FAULT_GROW_PATH");
  take_number("FAULT_GROW_BY", &grow_by);
  path_filter = take("FAULT_ENOSPC_PATH");
  enabled = take_number("FAULT_ENOSPC_AFTER", &budget);
}

/* True when fd is a regular file whose path holds filter (any, when NULL). */
static int regular_at(int fd, const char* filter) {
  int saved = errno;
  struct stat st;
  int match = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (match && filter) {
    char link[64];
    char target[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    match = n > 0 && (target[n] = '\0', strstr(target, filter) != NULL);
  }
  errno = saved;
  return match;
}

static int counts(int fd) { return enabled && regular_at(fd, path_filter); }

/* How much of a write of n bytes may go through: 0 means fail now. */
static size_t allowance(size_t n) { return n < budget ? n : (size_t)budget; }

static void spend(ssize_t written) {
  if (written <= 0) return;
  unsigned long long w = (unsigned long long)written;
  budget = w < budget ? budget - w : 0;
}

/* memcpy, not a cast: ISO C has no object-to-function pointer conversion. */
#define NEXT(name)                          \
  static __typeof__(name)* next_##name;     \
  if (!next_##name) {                       \
    void* sym = dlsym(RTLD_NEXT, #name);    \
    memcpy(&next_##name, &sym, sizeof sym); \
  }

ssize_t write(int fd, const void* buf, size_t n) {
  NEXT(write);
  if (!counts(fd) || n == 0) return next_write(fd, buf, n);
  size_t allowed = allowance(n);
  if (allowed == 0) {
    errno = ENOSPC;
    return -1;
  }
  ssize_t written = next_write(fd, buf, allowed);
  spend(written);
  return written;
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) {
  NEXT(pwrite);
  if (!counts(fd) || n == 0) return next_pwrite(fd, buf, n, offset);
  size_t allowed = allowance(n);
  if (allowed == 0) {
    errno = ENOSPC;
    return -1;
  }
  ssize_t written = next_pwrite(fd, buf, allowed, offset);
  spend(written);
  return written;
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t offset) {
  NEXT(pwrite64);
  if (!counts(fd) || n == 0) return next_pwrite64(fd, buf, n, offset);
  size_t allowed = allowance(n);
  if (allowed == 0) {
    errno = ENOSPC;
    return -1;
  }
  ssize_t written = next_pwrite64(fd, buf, allowed, offset);
  spend(written);
  return written;
}

/* writev is all or nothing here: enough for a test that a full disk is seen. */
ssize_t writev(int fd, const struct iovec* iov, int count) {
  NEXT(writev);
  if (!counts(fd)) return next_writev(fd, iov, count);
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += iov[i].iov_len;
  if (total > budget) {
    budget = 0;
    errno = ENOSPC;
    return -1;
  }
  ssize_t written = next_writev(fd, iov, count);
  spend(written);
  return written;
}

int close(int fd) {
  NEXT(close);
  int flags = close_filter ? fcntl(fd, F_GETFL) : -1;
  if (flags == -1 || (flags & O_ACCMODE) == O_RDONLY || !regular_at(fd, close_filter)) {
    return next_close(fd);
  }
  if (ftruncate(fd, 0) != 0) abort();
  next_close(fd);
  errno = EIO;
  return -1;
}

ssize_t read(int fd, void* buf, size_t n) {
  NEXT(read);
  if (grow_by > 0 && regular_at(fd, grow_filter)) {
    char link[64];
    struct stat st;
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    if (fstat(fd, &st) != 0 || truncate(link, st.st_size + (off_t)grow_by) != 0) abort();
    grow_by = 0;
  }
  return next_read(fd, buf, n);
}
