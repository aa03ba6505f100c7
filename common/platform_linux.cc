#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

#include "common/close_inherited.h"
#include "common/platform.h"

#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
#define PILVAX_HAVE_ADDCLOSEFROM 1
#endif

// A path lookup needs no read permission on the directory.
int lookupOpenFlags() { return O_PATH | O_DIRECTORY | O_CLOEXEC; }

int openBeneath([[maybe_unused]] int root, [[maybe_unused]] const std::string& relPath,
                [[maybe_unused]] int flags, [[maybe_unused]] Fd& out) {
#if defined(SYS_openat2) && defined(RESOLVE_BENEATH)
  static bool unsupported = false;
  if (unsupported) return ENOSYS;
  if (holdsNul(relPath)) return EINVAL;
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, root, relPath.c_str(), &how, sizeof how);
    if (fd >= 0) {
      out.reset(static_cast<int>(fd));
      return 0;
    }
    if (errno == EINTR) continue;
    // An older kernel, or a sandbox that filters the call.
    if (errno == ENOSYS || errno == EPERM || errno == E2BIG) {
      unsupported = true;
      return ENOSYS;
    }
    return errno;
  }
#else
  return ENOSYS;
#endif
}

bool isMountRoot(int at, const char* name) {
#if defined(STATX_ATTR_MOUNT_ROOT)
  struct statx stx;
  if (::statx(at, name, AT_SYMLINK_NOFOLLOW, 0, &stx) != 0) return false;
  return (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
         (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
#else
  (void)at;
  (void)name;
  return false;
#endif
}

short spawnAttrFlags() { return 0; }

int addCloseTheRest(posix_spawn_file_actions_t* actions, int captureFd) {
#if defined(PILVAX_HAVE_ADDCLOSEFROM)
  (void)captureFd;  // duplicated onto 1 and 2 before the close runs
  return posix_spawn_file_actions_addclosefrom_np(actions, 3);
#else
  return addCloseEachInherited(actions, captureFd);
#endif
}
