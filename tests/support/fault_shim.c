/* A full disk for tests, loaded with LD_PRELOAD (Linux only).
 *
 *   FAULT_ENOSPC_AFTER=N   after N bytes written to regular files, writes
 *                          fail with ENOSPC; the write that crosses N is cut
 *                          short, as on a real disk.
 *   FAULT_ENOSPC_PATH=S    only files whose path contains S count and fail.
 *
 * Only the process started with the shim sees the full disk: the shim takes
 * itself out of the environment, so children (cp, chmod, the node) write as
 * usual. Pipes, terminals and sockets are never touched, so output flows. */

#define _GNU_SOURCE
#include <dlfcn.h>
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

__attribute__((constructor)) static void fault_shim_init(void) {
  const char* after = getenv("FAULT_ENOSPC_AFTER");
  unsetenv("LD_PRELOAD");
  if (!after || !*after) return;
  budget = strtoull(after, NULL, 10);
  const char* filter = getenv("FAULT_ENOSPC_PATH");
  path_filter = filter && *filter ? strdup(filter) : NULL;
  unsetenv("FAULT_ENOSPC_AFTER");
  unsetenv("FAULT_ENOSPC_PATH");
  enabled = 1;
}

static int counts(int fd) {
  if (!enabled) return 0;
  int saved = errno;
  struct stat st;
  int regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  int match = regular;
  if (regular && path_filter) {
    char link[64];
    char target[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    match = n > 0 && (target[n] = '\0', strstr(target, path_filter) != NULL);
  }
  errno = saved;
  return match;
}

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
