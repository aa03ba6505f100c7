#include <fcntl.h>
#include <sys/stat.h>

#include "common/close_inherited.h"
#include "common/platform.h"
#include "common/proc_fs_scan.h"

#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
#define PILVAX_HAVE_ADDCLOSEFROM 1
#endif

// A path lookup needs no read permission on the directory.
int lookupOpenFlags() { return O_PATH | O_DIRECTORY | O_CLOEXEC; }

int noLinkOnTheWayFlag() {
  return 0;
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

bool writableByEveryUser(const struct stat& st) { return (st.st_mode & S_IWOTH) != 0; }

short spawnAttrFlags() { return 0; }

int addCloseTheRest(posix_spawn_file_actions_t* actions, int captureFd) {
#if defined(PILVAX_HAVE_ADDCLOSEFROM)
  (void)captureFd;  // duplicated onto 1 and 2 before the close runs
  return posix_spawn_file_actions_addclosefrom_np(actions, 3);
#else
  return addCloseEachInherited(actions, captureFd);
#endif
}

bool findRunningExecutable(dev_t dev, ino_t ino, pid_t& pid) {
  return findExecutableInProcFs(dev, ino, pid);
}
