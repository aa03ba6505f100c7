// What every supported system has, down to macOS 11: no lookup-only open,
// no mount-root flag, no close-from.

#include <fcntl.h>

#include "common/close_inherited.h"
#include "common/platform.h"
#include "common/proc_fs_scan.h"

int lookupOpenFlags() { return O_RDONLY | O_DIRECTORY | O_CLOEXEC; }

int noLinkOnTheWayFlag() {
#if defined(O_NOFOLLOW_ANY)
  return O_NOFOLLOW_ANY;
#else
  return 0;
#endif
}

bool isMountRoot(int, const char*) { return false; }

bool aclLetsOthersWrite(int) { return false; }

bool writableByEveryUser(const struct stat& st) {
  if ((st.st_mode & S_IWOTH) != 0) return true;
#if defined(__APPLE__)
  // The portable build runs on Macs too, where every local user is in
  // staff (gid 20).
  return (st.st_mode & S_IWGRP) != 0 && st.st_gid == 20;
#else
  return false;
#endif
}

short spawnAttrFlags() { return 0; }

int addCloseTheRest(posix_spawn_file_actions_t* actions, int captureFd) {
  return addCloseEachInherited(actions, captureFd);
}

// /proc where the system mounts one; elsewhere no process is found.
bool findRunningExecutable(dev_t dev, ino_t ino, pid_t& pid) {
  return findExecutableInProcFs(dev, ino, pid);
}
